#include "kit/base/clock.h"

namespace kit {

std::tm local_tm(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &tt);
#else
    localtime_r(&tt, &tm);
#endif
    return tm;
}

std::string local_time(std::chrono::system_clock::time_point t, const char* format) {
    const std::tm tm = local_tm(t);
    char buf[64];
    const auto n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace kit
