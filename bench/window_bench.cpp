// Opening the main window over 1000 checked hosts, and one add and one remove at 999 hosts, each
// timed from the call (or click) to the repainted window. Run by hand:
//   build/bench/bench/window_bench            (offscreen unless QT_QPA_PLATFORM says otherwise)

#include <QApplication>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "app/schedule.h"
#include "app/watch.h"
#include "app/window.h"

using kit::Json;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Lays out and paints everything pending, as the user would see it.
void settle(tidemark::Tidemark& w) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    w.app.root->repaint();
}

Json checked_db(int n) {
    Json db = tidemark::empty_db();
    const char* levels[] = {"ok", "notice", "warning", "critical", "expired", "unknown"};
    for (int i = 0; i < n; ++i) {
        const std::string host = "host-" + std::to_string(i) + ".example.com";
        const std::string level = levels[i % 6];
        db["assets"].push_back(Json{{"host", host}, {"added", "2025-03-03"}});
        db["state"][host] = Json{{"host", host},
                                 {"checked", "2025-03-03 09:00:12"},
                                 {"state", level},
                                 {"ssl", Json{{"issuer", "Let's Encrypt"},
                                              {"expires", "2025-06-01T23:59:59+00:00"},
                                              {"days", 40 - 9 * (i % 6)},
                                              {"state", level},
                                              {"trusted", true},
                                              {"error", nullptr}}},
                                 {"domain", Json{{"expires", "2026-01-01T00:00:00Z"},
                                                 {"days", 300},
                                                 {"state", "ok"},
                                                 {"registrar", "Example Registrar, Inc."},
                                                 {"locked", true},
                                                 {"registered", "2001-01-01T00:00:00Z"},
                                                 {"of", "example.com"}}},
                                 {"notified", Json::object()},
                                 {"internal", i % 10 == 0}};
    }
    return db;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    char dir[] = "/tmp/tidemark-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return 1;
    }
    setenv("APPDATA", dir, 1);
    QApplication qt(argc, argv);
    tidemark::save(checked_db(1000));
    tidemark::WindowParts parts;
    parts.pass = [](const tidemark::Progress&) { return tidemark::PassResult{}; };
    // The badge asks the system's scheduler after every add and remove; timed on its own below.
    parts.badge = [](tidemark::Tidemark&) {};

    std::vector<double> opens, removes, adds;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = Clock::now();
        tidemark::Tidemark w(parts);
        w.app.root->show();
        if (!QTest::qWaitForWindowExposed(w.app.root)) {
            return 1;
        }
        settle(w);
        opens.push_back(ms_since(t0));

        for (int i = 0; i < 5; ++i) {
            const std::string host = "host-" + std::to_string(500 + i) + ".example.com";
            QWidget* row = w.list->inner->findChild<QWidget*>(QString::fromStdString(host));
            auto* remove = row->findChild<QAbstractButton*>("remove");
            auto t1 = Clock::now();
            QTest::mouseClick(remove, Qt::LeftButton);
            settle(w);
            removes.push_back(ms_since(t1));

            w.entry->setText(QString::fromStdString(host));
            t1 = Clock::now();
            QTest::keyClick(w.entry, Qt::Key_Return);
            settle(w);
            adds.push_back(ms_since(t1));
        }
    }
    // The share of an add or a remove that is the file's read-modify-write, not the window.
    std::vector<double> rmw;
    for (int i = 0; i < 10; ++i) {
        const auto t1 = Clock::now();
        tidemark::update([](Json&) {});
        rmw.push_back(ms_since(t1));
    }
    std::vector<double> badge;
    for (int i = 0; i < 5; ++i) {
        const auto t1 = Clock::now();
        (void)tidemark::task_exists();
        badge.push_back(ms_since(t1));
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("open with 1000 checked hosts: median %.1f ms (of %zu)\n", median(opens),
                opens.size());
    std::printf("remove at 1000 -> 999 hosts: median %.1f ms (of %zu)\n", median(removes),
                removes.size());
    std::printf("add at 999 -> 1000 hosts:    median %.1f ms (of %zu)\n", median(adds),
                adds.size());
    std::printf("  of which the file's read-modify-write: median %.1f ms\n", median(rmw));
    std::printf("the header badge's question to the scheduler: median %.1f ms\n", median(badge));
    std::printf("peak memory: %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
    std::filesystem::remove_all(dir);
    return 0;
}
