// One check pass over every host of a hosts file ("ADDRESS PORT" lines, the farm's hosts.txt),
// in this process, with the real check: wall time, CPU time per host and peak memory of the
// pass alone, without the program's start.
//
//   bench_check_hosts [--jobs N] HOSTS_FILE
//
// Trust the farm's root with SSL_CERT_FILE=ca.pem; the hosts are loopback addresses, so no
// registration lookup is made. The watch list lives in a temporary folder (APPDATA).

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/watch.h"
#include "bench/pass_support.h"

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peak_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t jobs = tidemark::PassOptions{}.jobs;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "--jobs") {
        jobs = std::stoul(std::string(args[1]));
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 1) {
        std::cerr << "usage: bench_check_hosts [--jobs N] HOSTS_FILE\n";
        return 2;
    }
    std::ifstream in{std::string(args[0])};
    std::vector<std::string> hosts;
    std::string address;
    std::string port;
    while (in >> address >> port) {
        hosts.push_back(address + ":" + port);
    }

    const auto folder = bench::fresh_appdata();
    if (!folder) {
        return 1;
    }
    tidemark::update([&](kit::Json& db) {
        for (const auto& h : hosts) {
            db["assets"].push_back({{"host", h}, {"added", "2025-03-03"}});
        }
    });

    tidemark::PassOptions options;
    options.jobs = jobs;
    const double cpu0 = cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    const auto pass = tidemark::run_pass(false, {}, tidemark::real_check, options);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = cpu_seconds() - cpu0;

    int trusted = 0;
    int failed = 0;
    for (const auto& [host, record] : pass.db["state"].items()) {
        const auto& ssl = record["ssl"];
        if (ssl.contains("trusted") && ssl["trusted"] == true) {
            ++trusted;
        } else if (!ssl.contains("trusted")) {
            ++failed;
        }
    }
    std::filesystem::remove_all(*folder);
    const auto n = static_cast<double>(std::max<std::size_t>(hosts.size(), 1));
    std::printf(
        "hosts %zu  jobs %zu  trusted %d  probe failures %d\n"
        "wall %.3f s  cpu %.3f s  cpu/host %.2f ms  wall/host %.2f ms  peak %.1f MB\n",
        hosts.size(), jobs, trusted, failed, wall, cpu, cpu / n * 1000, wall / n * 1000, peak_mb());
    return failed == 0 ? 0 : 1;
}
