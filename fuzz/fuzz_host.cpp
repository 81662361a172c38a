// Host text as every way into the list cleans and judges it: cleaning, the host check, the
// compare key, the split into name, port and scheme, the A-label form, address literals and the
// internal test, and the registrable domain. Cleaning twice changes nothing, and a host that
// passes the check has a port in range.
//
// The internal test of a name would ask the resolver, so only address literals reach it here.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "kit/expiry/expiry.h"
#include "kit/net/host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!fuzz::small(size, 4096)) {
        return 0;
    }
    namespace net = kit::net;
    const std::string_view raw = fuzz::text(data, size);
    const std::string cleaned = net::clean_host(raw);
    FUZZ_CHECK(net::clean_host(cleaned) == cleaned);
    static_cast<void>(net::host_key(cleaned));
    static_cast<void>(net::is_host(raw));

    const bool host = net::is_host(cleaned);
    const net::Endpoint at = net::split_port(cleaned);
    if (host) {
        FUZZ_CHECK(at.port >= 1 && at.port <= 65535);
        FUZZ_CHECK(!at.name.empty());
    }
    std::string why;
    const auto ascii = net::to_ascii(at.name, &why);
    if (net::address_bytes(at.name)) {
        FUZZ_CHECK(net::is_internal_address(at.name).has_value());
        static_cast<void>(net::is_internal(cleaned));
    } else {
        static_cast<void>(net::is_internal_address(at.name));
    }
    if (host && ascii && !ascii->empty()) {
        static_cast<void>(kit::expiry::detail::base_domain(*ascii));
    }
    return 0;
}
