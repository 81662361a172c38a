#pragma once
// What the benchmarks share: a fresh per-user folder for the program to write in,
// milliseconds, and the process's memory as the kernel counts it.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"), or -1.
inline long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + std::string(field).size());
        }
    }
    return -1;
}

// A new folder under the temporary one, made APPDATA so the pass keeps its file there; none
// when it cannot be made.
inline std::optional<std::filesystem::path> fresh_appdata() {
    std::string folder =
        (std::filesystem::temp_directory_path() / "tidemark-bench-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) {
        std::perror("mkdtemp");
        return std::nullopt;
    }
    setenv("APPDATA", folder.c_str(), 1);
    return std::filesystem::path(folder);
}

}  // namespace bench
