// The data-file loader and the layout writer: any text is read or refused with a ParseError, and
// what was read, written in the fixed layout, reads back as the same document (invalid UTF-8
// replaced as a save replaces it) and is laid out byte for byte the same again.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "kit/store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto doc = fuzz::loaded(fuzz::text(data, size));
    if (!doc) {
        return 0;
    }
    const std::string once = kit::detail::layout(*doc);
    for (const char c : once) {
        FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
    }
    const auto again = fuzz::loaded(once);
    FUZZ_CHECK(again.has_value());
    kit::Json scrubbed = *doc;
    kit::scrub_utf8(scrubbed);
    FUZZ_CHECK(*again == scrubbed);
    FUZZ_CHECK(kit::detail::layout(*again) == once);
    return 0;
}
