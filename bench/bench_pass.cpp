// A check pass over 1000 hosts with a stand-in check that answers at once, so what is timed is
// the pass's own work: loading the file, assessing, merging and saving. Prints the time spent
// outside the checks for a first pass (no records yet) and for later passes (every host has a
// record), and the process's peak memory.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDEMARK_TESTS=OFF
//   cmake --build build/bench --target bench_pass && build/bench/bench/bench_pass [hosts]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <stdlib.h>

#include "app/core/watch.h"
#include "bench/pass_support.h"

namespace {

using bench::Clock;
using bench::ms;
using bench::status_kb;
using kit::Json;

// A result shaped like the real check's, with both clocks in their found forms.
Json stand_in(std::string_view host, int pass) {
    Json ssl = Json::object();
    ssl["issuer"] = "Bench Issuing CA 2";
    ssl["expires"] = "2030-01-01T00:00:00+00:00";
    ssl["days"] = 40 - pass * 5;  // crosses 30 on the third pass: keys and alerts get written
    ssl["state"] = "ok";
    ssl["trusted"] = true;
    ssl["error"] = nullptr;
    Json names = Json::array();
    for (int i = 0; i < 8; ++i) {
        std::string name = std::to_string(i);  // appended piecewise: GCC 12 -Wrestrict misfires
        name.append(".").append(host);
        names.push_back(std::move(name));
    }
    ssl["names"] = std::move(names);
    ssl["key"] = "RSA 2048";
    ssl["protocol"] = "TLSv1.3";
    Json domain = {{"expires", "2031-05-05T04:00:00Z"},
                   {"days", 700},
                   {"state", "ok"},
                   {"registrar", "Bench Registrar, Inc."},
                   {"locked", true},
                   {"registered", "1999-05-05T04:00:00Z"},
                   {"of", "example.com"}};
    Json r = Json::object();
    r["ok"] = true;
    r["host"] = host;
    r["internal"] = false;
    r["checked"] = "2025-03-03 09:00:00";
    r["ssl"] = std::move(ssl);
    r["domain"] = std::move(domain);
    r["state"] = "ok";
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int hosts = argc > 1 ? std::atoi(argv[1]) : 1000;
    const auto folder = bench::fresh_appdata();
    if (!folder) {
        return 1;
    }

    Json db = tidemark::empty_db();
    for (int i = 0; i < hosts; ++i) {
        db["assets"].push_back(
            {{"host", "host" + std::to_string(i) + ".example.com"}, {"added", "2025-03-03"}});
    }
    tidemark::save(db);
    std::printf("hosts: %d, RSS before the passes: %.1f MB\n", hosts,
                static_cast<double>(status_kb("VmRSS:")) / 1024.0);

    for (int pass = 0; pass < 4; ++pass) {
        Clock::duration in_checks{};
        const auto start = Clock::now();
        const auto result = tidemark::run_pass(
            true, [](const std::string&, const std::string&) {},
            [&](std::string_view host, bool, const kit::expiry::CheckOptions&) {
                const auto t = Clock::now();
                Json r = stand_in(host, pass);
                in_checks += Clock::now() - t;
                return r;
            });
        const auto total = Clock::now() - start;
        std::printf(
            "pass %d: %7.2f ms outside the checks (%.2f ms in the stand-in checks), "
            "%zu alerts, file %ju bytes\n",
            pass + 1, ms(total - in_checks), ms(in_checks), result.alerts.size(),
            static_cast<std::uintmax_t>(std::filesystem::file_size(tidemark::db_path())));
    }
    std::printf("peak RSS: %.1f MB\n", static_cast<double>(status_kb("VmHWM:")) / 1024.0);
    std::filesystem::remove_all(*folder);
    return 0;
}
