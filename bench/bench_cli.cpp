// The command line's data at scale: a watch list of 1000 checked hosts and a 100 000-line import
// file, and the time the readings and every export take over that list inside one process.
//
//   bench_cli prepare DIR   writes DIR/Norvane/tidemark/assets.json (1000 hosts) and
//                           DIR/hosts-100000.txt, for bench/bench_cli.sh to time the program
//   bench_cli [hosts]       in-process: load, read_all, list --json, and each export (medians)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/cli/exports.h"
#include "app/core/record.h"
#include "app/core/watch.h"
#include "bench/pass_support.h"
#include "kit/base/clock.h"
#include "kit/store/store.h"

namespace {

using bench::Clock;
using bench::ms;
using kit::Json;
namespace fs = std::filesystem;
using namespace std::chrono;

std::string utc_in(hours h) {
    return tidemark::utc_text(tidemark::Instant(floor<seconds>(system_clock::now() + h)))
               .substr(0, 19) +
           "+00:00";
}

// A record in the shape a pass stores, clocks at every distance from their end.
Json record(const std::string& host, int i) {
    Json names = Json::array();
    for (int k = 0; k < 8; ++k) {
        std::string name = std::to_string(k);  // appended piecewise: GCC 12 -Wrestrict misfires
        name.append(".").append(host);
        names.push_back(std::move(name));
    }
    const int cert_days = (i * 7) % 400 - 10;
    Json ssl = {{"issuer", "Bench Issuing CA " + std::to_string(i % 5)},
                {"expires", utc_in(hours{cert_days * 24 + 1})},
                {"days", cert_days},
                {"state", "ok"},
                {"trusted", i % 50 != 0},
                {"error", i % 50 != 0 ? Json(nullptr) : Json("self-signed certificate")},
                {"names", std::move(names)},
                {"key", "RSA 2048"},
                {"protocol", "TLSv1.3"}};
    Json domain = {{"expires", utc_in(hours{((i * 13) % 900) * 24 + 1})},
                   {"days", 1},
                   {"state", "ok"},
                   {"registrar", "Bench Registrar, Inc."},
                   {"locked", true},
                   {"registered", "1999-05-05T04:00:00Z"},
                   {"of", "example.com"}};
    return {{"host", host},
            // One pass checks the hosts one after another over a quarter of an hour.
            {"checked",
             kit::local_time(system_clock::now() - hours{2} + seconds{i}, "%Y-%m-%d %H:%M:%S")},
            {"state", "ok"},
            {"ssl", std::move(ssl)},
            {"domain", std::move(domain)},
            {"notified", {{"ssl:30", "2025-03-03 09:00:00"}}},
            {"internal", false}};
}

Json database(int hosts) {
    Json db = {{"assets", Json::array()}, {"state", Json::object()}};
    for (int i = 0; i < hosts; ++i) {
        const std::string host = "host-" + std::to_string(i) + ".example.com";
        db["assets"].push_back({{"host", host}, {"added", "2025-01-01"}});
        db["state"][host] = record(host, i);
    }
    db["last_run"] = kit::local_time(system_clock::now(), "%Y-%m-%d %H:%M:%S");
    return db;
}

// 100 000 lines as people keep them: mostly host names, some URLs, comments, blank lines, a
// few that name no host, and repeats.
std::string import_file(int lines) {
    std::string out;
    out.reserve(static_cast<std::size_t>(lines) * 28);
    for (int i = 0; i < lines; ++i) {
        if (i % 100 == 0) {
            out += "# group " + std::to_string(i / 100) + "\n";
        } else if (i % 97 == 0) {
            out += "\n";
        } else if (i % 10 == 0) {
            out += "https://www.site-" + std::to_string(i) + ".example.org/login?next=/\n";
        } else if (i % 1001 == 0) {
            out += "not a host!!\n";
        } else {
            out += "site-" + std::to_string(i % 60000) + ".example.net\n";
        }
    }
    return out;
}

template <class F>
double median_ms(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        t.push_back(ms(Clock::now() - start));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

int prepare(const fs::path& dir) {
    kit::save_json(dir / "Norvane" / "tidemark" / "assets.json", database(1000));
    std::ofstream(dir / "hosts-100000.txt", std::ios::binary) << import_file(100000);
    std::printf("%s\n%s\n", (dir / "Norvane" / "tidemark" / "assets.json").c_str(),
                (dir / "hosts-100000.txt").c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "prepare") {
        return prepare(argv[2]);
    }
    const int hosts = argc > 1 ? std::atoi(argv[1]) : 1000;
    const auto folder = bench::fresh_appdata();
    if (!folder) {
        return 1;
    }
    tidemark::save(database(hosts));
    const auto size = fs::file_size(tidemark::db_path());
    constexpr int runs = 21;

    Json db;
    const double load = median_ms(runs, [&] { db = tidemark::load(); });
    tidemark::ReadOptions options;
    std::vector<tidemark::Reading> readings;
    const double read = median_ms(runs, [&] { readings = tidemark::read_all(db, options); });
    std::size_t bytes = 0;
    const double json = median_ms(runs, [&] { bytes = tidemark::list_json(readings).size(); });
    std::printf("%d hosts, %.2f MB file, medians of %d runs\n", hosts,
                static_cast<double>(size) / 1e6, runs);
    std::printf("  load                 %7.2f ms\n", load);
    std::printf("  read_all             %7.2f ms\n", read);
    std::printf("  list --json          %7.2f ms  (%zu bytes)\n", json, bytes);
    const double prom = median_ms(runs, [&] { bytes = tidemark::prometheus(db, readings).size(); });
    std::printf("  export prometheus    %7.2f ms  (%zu bytes)\n", prom, bytes);
    const double csv = median_ms(runs, [&] { bytes = tidemark::csv(readings).size(); });
    std::printf("  export csv           %7.2f ms  (%zu bytes)\n", csv, bytes);
    const double ics =
        median_ms(runs, [&] { bytes = tidemark::ical(readings, options.now).size(); });
    std::printf("  export ical          %7.2f ms  (%zu bytes)\n", ics, bytes);
    const auto out = *folder / "tidemark.prom";
    const std::string text = tidemark::prometheus(db, readings);
    const double atomic = median_ms(runs, [&] { kit::platform::write_atomically(out, text); });
    std::printf("  write_atomically     %7.2f ms  (flush to disk included)\n", atomic);
    std::printf("  peak memory          %7.1f MB\n",
                static_cast<double>(bench::status_kb("VmHWM:")) / 1024.0);
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
    return 0;
}
