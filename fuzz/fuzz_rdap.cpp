// A registry's answer as the registration lookup reads it: the body parsed as the lookup parses
// it, then read as registration details and as an RDAP error object, and each status reduced to
// its compare key. Nothing may fail on any answer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "kit/expiry/registration.h"

namespace {

// As the lookup parses a body: bounded nesting, no exceptions, JSON null counts as no answer.
std::optional<kit::Json> body(std::string_view text) {
    if (text.empty() || kit::too_deep_at(text, 100)) {
        return std::nullopt;
    }
    kit::Json value = kit::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || value.is_null()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto answer = body(fuzz::text(data, size));
    if (!answer) {
        return 0;
    }
    const kit::Json details = kit::expiry::detail::read_registration(*answer);
    FUZZ_CHECK(details.is_object());
    // The details are stored: they must lay out as the data file does.
    static_cast<void>(kit::detail::layout(details));
    if (const auto error = kit::expiry::detail::rdap_error(*answer)) {
        static_cast<void>(kit::detail::layout(kit::Json{{"error", *error}}));
    }
    if (const auto status = details.find("status"); status != details.end() && status->is_array()) {
        for (const auto& s : *status) {
            if (s.is_string()) {
                const std::string key = kit::expiry::status_key(s.get<std::string>());
                for (const char c : key) {
                    FUZZ_CHECK(c >= 'a' && c <= 'z');
                }
            }
        }
    }
    return 0;
}
