#pragma once
// What the fuzz targets share: the input as text, JSON read the way the product reads a file, and
// a check that stops the run with a message when a promise of the code does not hold.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/json.h"
#include "kit/store/store.h"

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The document as the data-file loader reads it (depth guard, then the parse); none when it
// refuses the text.
inline std::optional<kit::Json> loaded(std::string_view text) {
    try {
        return kit::detail::parse(text, "fuzz.json");
    } catch (const kit::ParseError&) {
        return std::nullopt;
    }
}

// Whether the text is small enough for targets whose work grows faster than its length.
inline bool small(std::size_t size, std::size_t limit = 64 * 1024) {
    return size <= limit;
}

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: promise broken: %s\n", file, line, what);
    std::abort();
}

}  // namespace fuzz

// Stops the run (a crash to libFuzzer) when `cond` is false.
#define FUZZ_CHECK(cond)                               \
    do {                                               \
        if (!(cond)) {                                 \
            ::fuzz::broken(#cond, __FILE__, __LINE__); \
        }                                              \
    } while (false)
