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

#include "app/report/report.h"
#include "kit/base/clock.h"
#include "kit/expiry/expiry.h"

namespace {

using kit::Json;

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux
}

// An expiry `days` from `today`, in the stored form of a certificate's end of validity.
std::string expiry_in(std::chrono::year_month_day today, int days) {
    const std::chrono::year_month_day d{std::chrono::sys_days(today) + std::chrono::days(days)};
    return kit::pdfw::iso_date(d) + "T23:59:59+00:00";
}

// A watch list with every level and clock form the report draws, in a repeating pattern: a host
// whose certificate ran out since its check (now stale), an untrusted one far from its end, one
// never checked, an internal one, names in Latin-1 and in another script.
Json database(int assets, std::chrono::system_clock::time_point now) {
    struct Kind {
        const char* host;
        const char* level;  // as the pass stored it; null: never checked
        int cert_days;      // below -1000: the probe failed
        int domain_days;    // below -1000: an internal host
        const char* issuer;
        int checked_days_ago = 0;
        const char* trust_error = nullptr;  // not trusted, for this reason
    };
    const Kind kinds[] = {
        {"www.example.com", "ok", 84, 412, "Let's Encrypt"},
        {"shop.example.com", "notice", 27, 301, "Sectigo Limited"},
        {"mail.example.org", "warning", 9, 188, "DigiCert Inc"},
        {"api.example.net", "critical", 2, 640, "Google Trust Services"},
        {"old-blog.example.com", "warning", -10, 95, "Let's Encrypt", 20},
        {"nas.office.lan", "ok", 61, -2000, "Office Root CA"},
        {"printer.office.lan", "unknown", -2000, -2000, ""},
        {"stra\u00DFe.de", "notice", 143, 29, "GlobalSign nv-sa"},
        {"intranet.example.com", "critical", 200, 412, "Example Corp CA", 0,
         "self-signed certificate in certificate chain"},
        {"vpn.example.com", "warning", 12, 412, "Let's Encrypt"},
        {"staging.example.com", nullptr, 0, 0, ""},
        {"\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444", "ok", 75, 700, "ZeroSSL"},
    };
    const auto today = kit::pdfw::local_date(now);
    // The last weekly pass ran at 09:00: today's when that has passed, else yesterday's.
    auto pass = tidemark::local_stamp(Json(kit::local_time(now, "%Y-%m-%d") + " 09:00:00"));
    auto pass_time = pass ? std::chrono::system_clock::time_point(
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    pass->time_since_epoch()))
                          : now;
    if (pass_time > now) {
        pass_time -= std::chrono::days(1);
    }
    const auto stamp = [&](int days_ago) {
        return kit::local_time(pass_time - std::chrono::days(days_ago), "%Y-%m-%d %H:%M:%S");
    };
    Json db = {{"assets", Json::array()}, {"state", Json::object()}, {"last_run", stamp(0)}};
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
        // The clocks as the check stored them, `checked_days_ago` before the report.
        const int ago = k.checked_days_ago;
        const bool internal = k.domain_days < -1000;
        Json ssl =
            k.cert_days < -1000
                ? Json{{"state", "unknown"}, {"error", "connection timed out"}, {"days", nullptr}}
                : Json{{"issuer", k.issuer},
                       {"expires", expiry_in(today, k.cert_days)},
                       {"days", k.cert_days + ago},
                       {"state", kit::expiry::level(k.cert_days + ago)},
                       {"trusted", k.trust_error == nullptr},
                       {"error", k.trust_error != nullptr ? Json(k.trust_error) : Json()},
                       {"names", {host}},
                       {"key", "EC P-256"},
                       {"protocol", "TLSv1.3"}};
        Json domain = internal ? Json{{"state", "unknown"}, {"error", "internal host"}}
                               : Json{{"expires", expiry_in(today, k.domain_days)},
                                      {"days", k.domain_days + ago},
                                      {"state", kit::expiry::level(k.domain_days + ago)},
                                      {"registrar", "Gandi SAS"},
                                      {"locked", true},
                                      {"registered", "2009-04-18T04:00:00Z"},
                                      {"of", "example.com"}};
        db["state"][host] = {
            {"host", host},     {"checked", stamp(ago)},      {"state", k.level},    {"ssl", ssl},
            {"domain", domain}, {"notified", Json::object()}, {"internal", internal}};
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
    const auto now = std::chrono::system_clock::now();

    const long at_start = peak_kib();
    const Json db = database(assets, now);
    const long before = peak_kib();

    constexpr int runs = 30;
    std::vector<double> ms;
    std::uintmax_t bytes = 0;
    std::size_t pages = 0;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const auto pdf = tidemark::report(db, now, "BENCH-PC");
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
                static_cast<double>(peak_kib()) / 1024.0, static_cast<double>(at_start) / 1024.0,
                static_cast<double>(before) / 1024.0);
    return 0;
}
