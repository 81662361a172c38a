// The date reader behind every day count: any text names an instant or none, the day count
// exists exactly when the instant does, a local stamp reads or does not, and a UTC stamp that
// reads is written back as the same text (within the clock's years). The first four
// bytes move "now" by up to 68 years either way.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/support.h"
#include "kit/base/clock.h"
#include "kit/expiry/expiry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::int32_t shift = 0;
    if (size >= sizeof shift) {
        std::memcpy(&shift, data, sizeof shift);
        data += sizeof shift;
        size -= sizeof shift;
    }
    using namespace std::chrono;
    const auto now = sys_days{year{2026} / 12 / 21} + seconds{shift};
    const kit::Json value = std::string(fuzz::text(data, size));

    const auto at = kit::expiry::read_instant(value);
    const auto days = kit::expiry::_days_until(value, now);
    FUZZ_CHECK(at.has_value() == days.has_value());
    if (at) {
        FUZZ_CHECK(*days == kit::expiry::days_from(now, *at));
        static_cast<void>(kit::expiry::level(days));
    }
    static_cast<void>(kit::expiry::detail::local_instant(value));
    const std::string text = value.get<std::string>();
    if (const auto utc = kit::read_utc_stamp(text);
        utc && *utc >= sys_days{year{1678} / 1 / 1} && *utc < sys_days{year{2262} / 1 / 1}) {
        FUZZ_CHECK(kit::write_utc_stamp(system_clock::time_point(*utc)) == text);
    }
    return 0;
}
