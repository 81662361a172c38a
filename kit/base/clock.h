#pragma once
// Local wall-clock time, the one place that knows localtime_r from localtime_s: the stamps the
// data file and the report carry are local time to the second, with no zone.

#include <chrono>
#include <ctime>
#include <string>

namespace kit {

std::tm local_tm(std::chrono::system_clock::time_point t);

// `t` in local time, formatted with strftime's conversions ("%Y-%m-%d %H:%M:%S").
std::string local_time(std::chrono::system_clock::time_point t, const char* format);

}  // namespace kit
