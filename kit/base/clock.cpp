#include "kit/base/clock.h"

#include "kit/base/text.h"

namespace kit {

namespace {

using namespace std::chrono;

inline constexpr const char* STAMP = "%Y-%m-%d %H:%M:%S";
inline constexpr std::size_t STAMP_SIZE = 19;

}  // namespace

std::tm local_tm(system_clock::time_point t) {
    const std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &tt);
#else
    localtime_r(&tt, &tm);
#endif
    return tm;
}

std::string local_time(system_clock::time_point t, const char* format) {
    const std::tm tm = local_tm(t);
    char buf[64];
    const auto n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string write_stamp(system_clock::time_point t) {
    return local_time(t, STAMP);
}

std::optional<sys_seconds> read_stamp(std::string_view s) {
    if (s.size() != STAMP_SIZE || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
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
    tm.tm_isdst = -1;  // the stamp carries no zone: whatever daylight saving time said that day
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return sys_seconds(seconds(t));
}

year_month_day local_date(system_clock::time_point t) {
    const std::tm tm = local_tm(t);
    return year_month_day{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                          day(static_cast<unsigned>(tm.tm_mday))};
}

std::string local_date_text(system_clock::time_point t) {
    return local_time(t, "%Y-%m-%d");
}

}  // namespace kit
