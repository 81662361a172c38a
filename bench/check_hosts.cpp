// Checks every host of a hosts file ("ADDRESS PORT" lines, the farm's hosts.txt) one after
// another, as a pass does, and prints wall time, CPU time per host and peak memory.
//
//   bench_check_hosts HOSTS_FILE
//
// Trust the farm's root with SSL_CERT_FILE=ca.pem; the hosts are loopback addresses, so no
// registration lookup is made.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "kit/expiry.h"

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
    if (argc != 2) {
        std::cerr << "usage: bench_check_hosts HOSTS_FILE\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    std::vector<std::string> hosts;
    std::string address;
    std::string port;
    while (in >> address >> port) {
        hosts.push_back(address + ":" + port);
    }
    if (hosts.empty()) {
        std::cerr << "no hosts in " << argv[1] << "\n";
        return 2;
    }

    const double cpu0 = cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    int trusted = 0;
    int failed = 0;
    for (const auto& host : hosts) {
        const auto result = kit::expiry::check(host);
        const auto& ssl = result.at("ssl");
        if (ssl.contains("trusted") && ssl.at("trusted") == true) {
            ++trusted;
        } else if (!ssl.contains("trusted")) {
            ++failed;
        }
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = cpu_seconds() - cpu0;
    const auto n = static_cast<double>(hosts.size());
    std::printf(
        "hosts %zu  trusted %d  probe failures %d\n"
        "wall %.3f s  cpu %.3f s  cpu/host %.2f ms  wall/host %.2f ms  peak %.1f MB\n",
        hosts.size(), trusted, failed, wall, cpu, cpu / n * 1000, wall / n * 1000, peak_mb());
    return failed == 0 ? 0 : 1;
}
