#pragma once
// A registration date the user enters, from the registrar's invoice, for a domain whose registry
// gives none (or none Tidemark can read). It is kept on the host's asset entry as
// `"registration_expires": {"date": "YYYY-MM-DD", "entered": "<local stamp>"}` and read as the
// registration clock only while no looked-up date, current or last known, exists: the registry's
// own date always wins. The command line and the window both set it through here.
//
// An invoice's date is the last day the domain is paid for: the clock runs out at the end of that
// day, in UTC (its last second, 23:59:59Z).
//
// Qt-free.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/json.h"

namespace tidemark {

// The refusal of typed text that is not a real calendar date in the form YYYY-MM-DD.
inline constexpr std::string_view NOT_A_DATE = "That is not a date (YYYY-MM-DD).";
// How every view marks a registration clock read from the entered date.
inline constexpr std::string_view ENTERED_BY_YOU = "entered by you";
// What an entered date that has passed asks of the user.
inline constexpr std::string_view ENTERED_PASSED =
    "entered date passed: renew, then enter the new date";
// The `source` of a registration clock read from the entered date.
inline constexpr std::string_view ENTERED_SOURCE = "entered";

// "2027-03-01" as a date: exactly four, two and two digits, and a day the calendar has (no
// 2027-02-30); none for anything else.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text);
// A date as YYYY-MM-DD.
std::string date_text(std::chrono::year_month_day date);

// The date an asset entry holds in `registration_expires`; none when it holds none, or when a
// hand edit left something that is not a date.
std::optional<std::chrono::year_month_day> entered_date(const kit::Json& entry);

// The instant an entered date runs out: the end of that day in UTC, 23:59:59Z.
std::chrono::sys_time<std::chrono::microseconds> entered_end(std::chrono::year_month_day date);

// Sets `registration_expires` on an asset entry (made at its end when it is new), stamped
// `stamp` (the local time it was entered), or removes it for none. Entering the date it already
// holds changes nothing. Whether the entry changed.
bool set_registration_expires(kit::Json& entry, std::optional<std::chrono::year_month_day> date,
                              const std::string& stamp);

// What a view says when the looked-up date disagrees with the entered one: "your entered date
// 2027-03-01 differs".
std::string differs_text(std::chrono::year_month_day entered);

}  // namespace tidemark
