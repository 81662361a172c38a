// Redirect resolution: a Location value resolved against the address it came from, as the page
// fetch and the registration lookup follow redirects. The input is the base, a line feed, then
// the reference.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "kit/net/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!fuzz::small(size, 16 * 1024)) {
        return 0;
    }
    namespace http = kit::net::http;
    const std::string_view text = fuzz::text(data, size);
    const auto cut = text.find('\n');
    const std::string base(text.substr(0, cut));
    const std::string ref(cut == std::string_view::npos ? std::string_view()
                                                        : text.substr(cut + 1));
    static_cast<void>(http::scheme_of(base));
    if (const auto next = http::resolve(base, ref)) {
        FUZZ_CHECK(!next->empty());
        static_cast<void>(http::scheme_of(*next));
    }
    return 0;
}
