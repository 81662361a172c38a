#pragma once
// Local wall-clock time, the one place that knows localtime_r from localtime_s: the stamps the
// data file and the report carry are local time to the second, with no zone. The stamp's form
// has one writer and one reader here, so what is written always reads back.

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kit {

std::tm local_tm(std::chrono::system_clock::time_point t);
// Whole seconds reach far beyond the clock's own ticks (nanoseconds end in 2262): a stored expiry
// of 9999-12-31 is read through these.
std::tm local_tm(std::chrono::sys_seconds t);

// `t` in local time, formatted with strftime's conversions ("%Y%m%d-%H%M%S").
std::string local_time(std::chrono::system_clock::time_point t, const char* format);
std::string local_time(std::chrono::sys_seconds t, const char* format);

// The stored stamp of `t` (`checked`, `last_run`, acknowledgements): "2025-03-03 09:00:12".
std::string write_stamp(std::chrono::system_clock::time_point t);

// The instant a stored stamp names: exactly "YYYY-MM-DD HH:MM:SS" of a real date and time, read
// as whatever local time was in force then; none for any other text.
std::optional<std::chrono::sys_seconds> read_stamp(std::string_view stamp);

// The UTC stamp of `t` written beside a local one where order or age matters (`checked_utc`,
// `finished_utc`): "2025-03-03T08:00:12Z". A local stamp names another instant once the zone
// has moved (a laptop that travels, the repeated hour of an autumn clock change); this one never.
std::string write_utc_stamp(std::chrono::system_clock::time_point t);
std::string write_utc_stamp(std::chrono::sys_seconds t);

// The instant a UTC stamp names: exactly "YYYY-MM-DDTHH:MM:SSZ" of a real date and time; none for
// any other text.
std::optional<std::chrono::sys_seconds> read_utc_stamp(std::string_view stamp);

// The local date of `t`, and the same as text: "2025-03-03".
std::chrono::year_month_day local_date(std::chrono::system_clock::time_point t);
std::chrono::year_month_day local_date(std::chrono::sys_seconds t);
std::string local_date_text(std::chrono::system_clock::time_point t);

}  // namespace kit
