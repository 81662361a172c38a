// A check pass over 200 loopback hosts through the real check: each host is a TLS server of the
// test support on 127.0.0.1 with its own port, serving a chain the test roots vouch for. Prints
// the pass's wall time, the time spent inside the checks, the time outside them (load, assess,
// merge, save) and the process's peak memory.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target bench_pass_loopback
//   build/bench/bench/bench_pass_loopback [hosts]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

#include "app/core/watch.h"
#include "bench/pass_support.h"
#include "kit/expiry/expiry.h"
#include "tests/support/certs.h"
#include "tests/support/tls_server.h"

namespace {

using bench::Clock;
using bench::ms;
using bench::status_kb;

}  // namespace

int main(int argc, char** argv) {
    const int hosts = argc > 1 ? std::atoi(argv[1]) : 200;
    test::trust_test_roots();
    std::vector<std::unique_ptr<test::TlsServer>> servers;
    for (int i = 0; i < hosts; ++i) {
        servers.push_back(std::make_unique<test::TlsServer>());
    }
    const auto folder = bench::fresh_appdata();
    if (!folder) {
        return 1;
    }
    tidemark::update([&](kit::Json& db) {
        for (const auto& server : servers) {
            db["assets"].push_back(
                {{"host", "127.0.0.1:" + std::to_string(server->port())}, {"added", "2025-03-03"}});
        }
    });
    std::printf("hosts: %d, RSS before the passes: %.1f MB\n", hosts,
                static_cast<double>(status_kb("VmRSS:")) / 1024.0);

    for (int pass = 0; pass < 2; ++pass) {
        Clock::duration in_checks{};
        const auto start = Clock::now();
        const auto result = tidemark::run_pass(
            false, {},
            [&](std::string_view host, bool want_registration, const kit::expiry::CheckOptions&) {
                const auto t = Clock::now();
                auto r = kit::expiry::check(host, want_registration);
                in_checks += Clock::now() - t;
                return r;
            });
        const auto total = Clock::now() - start;
        int trusted = 0;
        for (const auto& [host, record] : result.db["state"].items()) {
            trusted += record["ssl"].value("trusted", false) ? 1 : 0;
        }
        std::printf(
            "pass %d: %8.1f ms in all, %8.1f ms in the checks (%.2f ms a host), "
            "%6.2f ms outside them; %d of %d trusted\n",
            pass + 1, ms(total), ms(in_checks), ms(in_checks) / hosts, ms(total - in_checks),
            trusted, hosts);
    }
    std::printf("peak RSS: %.1f MB\n", static_cast<double>(status_kb("VmHWM:")) / 1024.0);
    std::filesystem::remove_all(*folder);
    return 0;
}
