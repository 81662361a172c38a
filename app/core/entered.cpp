/*
 * Turns typed text into a checked calendar date and back, and keeps that date on a JSON asset
 * entry. Writing goes through date_text and reading through parse_date, so both must agree on one
 * text form. A stored value that does not parse reads as no date.
 */
#include "app/core/entered.h"

#include <cstdio>
#include "app/core/record.h"

#include "kit/base/text.h"

namespace tidemark {

using namespace std::chrono;

std::optional<year_month_day> parse_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    const int y = kit::digits_at(text, 0, 4);
    const int m = kit::digits_at(text, 5, 2);
    const int d = kit::digits_at(text, 8, 2);
    // This has to come before the casts below, which would turn a negative value into a huge
    // unsigned one.
    if (y < 0 || m < 0 || d < 0) {
        return std::nullopt;
    }
    const year_month_day date{year(y), month(static_cast<unsigned>(m)),
                              day(static_cast<unsigned>(d))};
    // The constructor takes numbers the calendar lacks: 2027-02-30 is built, and ok() turns it
    // down.
    return date.ok() ? std::optional(date) : std::nullopt;
}

std::string date_text(year_month_day date) {
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return out;
}

std::optional<year_month_day> entered_date(const kit::Json& entry) {
    const kit::Json& date = field(field(entry, "registration_expires"), "date");
    return date.is_string() ? parse_date(date.get_ref<const std::string&>()) : std::nullopt;
}

sys_time<microseconds> entered_end(year_month_day date) {
    // Its last second, so that every view that writes the instant writes the date entered.
    return sys_days(date) + days(1) - seconds(1);
}

bool set_registration_expires(kit::Json& entry, std::optional<year_month_day> date,
                              const std::string& stamp) {
    if (!entry.is_object()) {
        return false;
    }
    if (!date) {
        // The count of erased keys is 0 when no date was held, so that reports no change.
        return entry.erase("registration_expires") > 0;
    }
    // The same date returns before the write, so the earlier stamp stays.
    const kit::Json& held = field(field(entry, "registration_expires"), "date");
    if (held.is_string() && held.get_ref<const std::string&>() == date_text(*date)) {
        return false;
    }
    entry["registration_expires"] = {{"date", date_text(*date)}, {"entered", stamp}};
    return true;
}

std::string differs_text(year_month_day entered) {
    return "your entered date " + date_text(entered) + " differs";
}

}  // namespace tidemark
