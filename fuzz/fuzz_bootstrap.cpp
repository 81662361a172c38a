// IANA's bootstrap file as the registration lookup reads it: any document gives a map from TLD
// to service, and every service with any domain gives a query address.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "kit/expiry/registration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);
    if (text.empty() || kit::too_deep_at(text, 100)) {
        return 0;
    }
    const kit::Json file = kit::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (file.is_discarded()) {
        return 0;
    }
    for (const auto& [tld, base] : kit::expiry::detail::parse_bootstrap(file)) {
        FUZZ_CHECK(!tld.empty());
        const std::string url = kit::expiry::detail::query_url(base, "name." + tld);
        FUZZ_CHECK(url.find("/domain/") != std::string::npos);
    }
    return 0;
}
