#include "kit/base/clock.h"

#include <cstdio>

#include "kit/base/text.h"

namespace kit {

namespace {

using namespace std::chrono;

inline constexpr const char* STAMP = "%Y-%m-%d %H:%M:%S";
inline constexpr std::size_t STAMP_SIZE = 19;

}  // namespace

std::tm local_tm(system_clock::time_point t) {
    return local_tm(floor<seconds>(t));
}

std::tm local_tm(sys_seconds t) {
    const auto tt = static_cast<std::time_t>(t.time_since_epoch().count());
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &tt);
#else
    localtime_r(&tt, &tm);
#endif
    return tm;
}

std::string local_time(system_clock::time_point t, const char* format) {
    return local_time(floor<seconds>(t), format);
}

std::string local_time(sys_seconds t, const char* format) {
    const std::tm tm = local_tm(t);
    char buf[64];
    const auto n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string write_stamp(system_clock::time_point t) {
    return local_time(t, STAMP);
}

namespace {

// The fields of "YYYY-MM-DD?HH:MM:SS" at the start of `s`, with `between` as the separator of date
// and time, when they name a real date and time.
std::optional<std::tm> stamp_fields(std::string_view s, char between) {
    if (s.size() < STAMP_SIZE || s[4] != '-' || s[7] != '-' || s[10] != between || s[13] != ':' ||
        s[16] != ':') {
        return std::nullopt;
    }
    const int y = digits_at(s, 0, 4);
    const int mo = digits_at(s, 5, 2);
    const int d = digits_at(s, 8, 2);
    const int hh = digits_at(s, 11, 2);
    const int mi = digits_at(s, 14, 2);
    const int ss = digits_at(s, 17, 2);
    if (y < 0 || mo < 0 || d < 0 || hh < 0 || mi < 0 || ss < 0 || hh > 23 || mi > 59 || ss > 59) {
        return std::nullopt;
    }
    if (!year_month_day{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))}
             .ok()) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = hh;
    tm.tm_min = mi;
    tm.tm_sec = ss;
    return tm;
}

}  // namespace

std::optional<sys_seconds> read_stamp(std::string_view s) {
    auto tm = s.size() == STAMP_SIZE ? stamp_fields(s, ' ') : std::nullopt;
    if (!tm) {
        return std::nullopt;
    }
    tm->tm_isdst = -1;  // the stamp carries no zone: whatever daylight saving time said that day
    const std::time_t t = std::mktime(&*tm);
    if (t == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return sys_seconds(seconds(t));
}

std::string write_utc_stamp(system_clock::time_point t) {
    return write_utc_stamp(floor<seconds>(t));
}

std::string write_utc_stamp(sys_seconds at) {
    const sys_days date = floor<days>(at);
    const year_month_day ymd{date};
    const hh_mm_ss time{at - date};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buf;
}

std::optional<sys_seconds> read_utc_stamp(std::string_view s) {
    const auto tm =
        s.size() == STAMP_SIZE + 1 && s.back() == 'Z' ? stamp_fields(s, 'T') : std::nullopt;
    if (!tm) {
        return std::nullopt;
    }
    const sys_days date = year(tm->tm_year + 1900) / (tm->tm_mon + 1) / tm->tm_mday;
    return date + hours(tm->tm_hour) + minutes(tm->tm_min) + seconds(tm->tm_sec);
}

year_month_day local_date(system_clock::time_point t) {
    return local_date(floor<seconds>(t));
}

year_month_day local_date(sys_seconds t) {
    const std::tm tm = local_tm(t);
    return year_month_day{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                          day(static_cast<unsigned>(tm.tm_mday))};
}

std::string local_date_text(system_clock::time_point t) {
    return local_time(t, "%Y-%m-%d");
}

}  // namespace kit
