// The assessment: a fresh check judged against the host's last record, both straight from a data
// file that anyone may have edited, gives a record and alerts without failing; the record lays
// out as the data file does and reads back through the record reader. The input is a JSON array
// [host, previous record, fresh check result].

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/core/record.h"
#include "app/core/watch.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto doc = fuzz::loaded(fuzz::text(data, size));
    if (!doc || !doc->is_array() || doc->size() != 3) {
        return 0;
    }
    const kit::Json& host = (*doc)[0];
    const std::string name = host.is_string() ? host.get<std::string>() : "host.test";
    const kit::Json& previous = (*doc)[1];
    const kit::Json& fresh = (*doc)[2];

    const auto assessment = tidemark::assess(
        name, previous,
        [&](std::string_view, bool, const kit::expiry::CheckOptions&) { return fresh; });
    FUZZ_CHECK(assessment.record.is_object());
    static_cast<void>(kit::detail::layout(assessment.record));
    static_cast<void>(tidemark::summary(assessment.alerts));
    static_cast<void>(tidemark::detail::merge_notified(
        previous.is_object() && previous.contains("notified") ? previous["notified"] : kit::Json(),
        assessment.record.value("notified", kit::Json()), fresh));
    tidemark::ReadOptions options;
    options.now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 21};
    static_cast<void>(tidemark::read(name, assessment.record, options));
    return 0;
}
