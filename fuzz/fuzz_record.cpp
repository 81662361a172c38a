// The record reader and what is built on it: a watch list as the data-file loader reads it and
// the watch database accepts it, read at one instant, then exported in every format and laid
// out as the report. A hand-edited file may hold anything in its records; nothing may fail.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/cli/exports.h"
#include "app/core/record.h"
#include "app/core/watch.h"
#include "app/report/report.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!fuzz::small(size)) {
        return 0;
    }
    const auto db = fuzz::loaded(fuzz::text(data, size));
    if (!db) {
        return 0;
    }
    try {
        tidemark::detail::check_shape(*db, "assets.json");
    } catch (const tidemark::DamagedFile&) {
        return 0;
    }
    tidemark::ReadOptions options;
    options.now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 21};
    const auto readings = tidemark::read_all(*db, options);
    static_cast<void>(tidemark::list_json(readings));
    static_cast<void>(tidemark::prometheus(*db, readings));
    static_cast<void>(tidemark::csv(readings));
    static_cast<void>(tidemark::ical(readings, options.now));
    static_cast<void>(tidemark::report(*db, options.now, "fuzz").build());
    return 0;
}
