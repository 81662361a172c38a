// Builds and saves the watch report for N assets (1000 by default, the window's limit) at every
// level, and prints the time per report and the process's peak memory.
//
//   bench_report [assets] [keep.pdf]
//
// With a second argument the last report is kept there (docs/report.png is rendered from
// `bench_report 12 report.pdf`); otherwise it goes to a temporary file that is removed.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/report.h"

namespace {

using kit::Json;

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux
}

const char* level(int days) {
    return days < 0     ? "expired"
           : days <= 3  ? "critical"
           : days <= 14 ? "warning"
           : days <= 30 ? "notice"
                        : "ok";
}

// An expiry `days` from `today`, in the stored form of a certificate's end of validity.
std::string expiry_in(std::chrono::year_month_day today, int days) {
    const std::chrono::year_month_day d{std::chrono::sys_days(today) + std::chrono::days(days)};
    return kit::pdfw::iso_date(d) + "T23:59:59+00:00";
}

// A watch list with every level and clock form the report draws, in a repeating pattern.
Json database(int assets, std::chrono::year_month_day today) {
    struct Kind {
        const char* host;
        const char* level;
        int cert_days;    // below -1000: the probe failed
        int domain_days;  // below -1000: an internal host
        const char* issuer;
    };
    const Kind kinds[] = {
        {"www.example.com", "ok", 84, 412, "Let's Encrypt"},
        {"shop.example.com", "notice", 27, 301, "Sectigo Limited"},
        {"mail.example.org", "warning", 9, 188, "DigiCert Inc"},
        {"api.example.net", "critical", 2, 640, "Google Trust Services"},
        {"old-blog.example.com", "expired", -4, 95, "Let's Encrypt"},
        {"nas.office.lan", "ok", 61, -2000, "Office Root CA"},
        {"printer.office.lan", "unknown", -2000, -2000, ""},
        {"example-shop.de", "critical", 200, 1, "GlobalSign nv-sa"},
        {"status.example.io", "ok", 143, 29, "Amazon"},
        {"vpn.example.com", "warning", 12, 412, "Let's Encrypt"},
        {"staging.example.com", nullptr, 0, 0, ""},  // added, never checked
        {"docs.example.org", "ok", 75, 700, "ZeroSSL"},
    };
    Json db = {{"assets", Json::array()}, {"state", Json::object()}};
    for (int i = 0; i < assets; ++i) {
        const Kind& k = kinds[static_cast<std::size_t>(i) % std::size(kinds)];
        std::string host = k.host;
        if (i >= static_cast<int>(std::size(kinds))) {
            std::string suffix(1, '-');
            suffix += std::to_string(i);
            host.insert(host.find('.'), suffix);
        }
        db["assets"].push_back({{"host", host}, {"added", "2025-01-06"}});
        if (k.level == nullptr) {
            continue;
        }
        const bool internal = k.domain_days < -1000;
        Json ssl =
            k.cert_days < -1000
                ? Json{{"state", "unknown"}, {"error", "connection timed out"}, {"days", nullptr}}
                : Json{{"issuer", k.issuer},   {"expires", expiry_in(today, k.cert_days)},
                       {"days", k.cert_days},  {"state", level(k.cert_days)},
                       {"trusted", true},      {"error", nullptr},
                       {"names", {host}},      {"key", "EC P-256"},
                       {"protocol", "TLSv1.3"}};
        Json domain = internal ? Json{{"state", "unknown"}, {"error", "internal host"}}
                               : Json{{"expires", expiry_in(today, k.domain_days)},
                                      {"days", k.domain_days},
                                      {"state", level(k.domain_days)},
                                      {"registrar", "Gandi SAS"},
                                      {"locked", true},
                                      {"registered", "2009-04-18T04:00:00Z"},
                                      {"of", "example.com"}};
        db["state"][host] = {
            {"host", host},        {"checked", kit::pdfw::iso_date(today) + " 09:00:12"},
            {"state", k.level},    {"ssl", ssl},
            {"domain", domain},    {"notified", Json::object()},
            {"internal", internal}};
    }
    return db;
}

}  // namespace

int main(int argc, char** argv) {
    const int assets = argc > 1 ? std::max(0, std::atoi(argv[1])) : 1000;
    const bool keep = argc > 2;
    const std::filesystem::path out =
        keep ? std::filesystem::path(argv[2])
             : std::filesystem::temp_directory_path() / "tidemark-bench-report.pdf";
    const auto today = kit::pdfw::local_today();

    const long at_start = peak_kib();
    const Json db = database(assets, today);
    const long before = peak_kib();

    constexpr int runs = 30;
    std::vector<double> ms;
    std::uintmax_t bytes = 0;
    std::size_t pages = 0;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const auto pdf = tidemark::report(db, today, "BENCH-PC");
        pdf.save(out);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        pages = pdf.pages().size();
    }
    bytes = std::filesystem::file_size(out);
    if (!keep) {
        std::filesystem::remove(out);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("report of %d assets: %zu pages, %ju bytes\n", assets, pages, bytes);
    std::printf("build + save: median %.2f ms, best %.2f ms, worst %.2f ms over %d runs\n",
                ms[ms.size() / 2], ms.front(), ms.back(), runs);
    std::printf("peak memory: %.1f MB (%.1f MB at start, %.1f MB with the database built)\n",
                peak_kib() / 1024.0, at_start / 1024.0, before / 1024.0);
    return 0;
}
