// The main window over 1000 checked hosts: opening it in the card view and in the table view; one
// add and one remove at 999; the sort choice, the filter and a count toggle at 1000 in each view;
// pasting 500 hosts. Each is timed from the call (or click) to the repainted window. Run by hand:
//   build/bench/bench/bench_window            (offscreen unless QT_QPA_PLATFORM says otherwise)

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QSettings>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "app/core/watch.h"
#include "app/desktop/window.h"
#include "app/schedule/schedule.h"
#include "bench/pass_support.h"
#include "kit/base/clock.h"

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

std::string iso(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return buf;
}

// Expiry dates spread around today, so every verdict and the urgency order have work to do.
Json checked_db(int n) {
    Json db = tidemark::empty_db();
    const char* levels[] = {"ok", "notice", "warning", "critical", "expired", "unknown"};
    const auto now = std::chrono::system_clock::now();
    const std::string checked = kit::local_time(now, "%Y-%m-%d %H:%M:%S");
    for (int i = 0; i < n; ++i) {
        const std::string host = "host-" + std::to_string(i) + ".example.com";
        const std::string level = levels[i % 6];
        const int days = 40 - 9 * (i % 6) + i % 7;
        db["assets"].push_back(Json{{"host", host}, {"added", "2025-03-03"}});
        db["state"][host] =
            Json{{"host", host},
                 {"checked", checked},
                 {"state", level},
                 {"ssl", Json{{"issuer", "Let's Encrypt"},
                              {"expires", iso(now + std::chrono::hours(24 * days))},
                              {"days", days},
                              {"state", level},
                              {"trusted", i % 17 != 0},
                              {"error", i % 17 != 0 ? Json() : Json("self-signed certificate")}}},
                 {"domain", Json{{"expires", iso(now + std::chrono::hours(24 * (300 + i % 50)))},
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

template <class F>
double timed(tidemark::Tidemark& w, F&& f) {
    const auto t0 = Clock::now();
    f();
    settle(w);
    return ms_since(t0);
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const auto dir = bench::fresh_appdata();
    if (!dir) {
        return 1;
    }
    QApplication qt(argc, argv);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString((*dir / "config").string()));
    const Json full = checked_db(1000);
    tidemark::save(full);
    tidemark::WindowParts parts;
    parts.pass = [](const tidemark::Progress&, std::stop_token) { return tidemark::PassResult{}; };
    // The badge asks the system's scheduler after every add and remove; timed on its own below.
    parts.badge = [](tidemark::Tidemark&) {};

    std::map<std::string, std::vector<double>> t;
    for (const auto view : {tidemark::View::cards, tidemark::View::table}) {
        const std::string name = view == tidemark::View::cards ? "cards" : "table";
        QSettings(QStringLiteral("Norvane"), QStringLiteral("Tidemark"))
            .setValue(QStringLiteral("view"), QString::fromStdString(name));
        for (int round = 0; round < 5; ++round) {
            tidemark::save(full);
            const auto t0 = Clock::now();
            tidemark::Tidemark w(parts);
            w.app.root->show();
            if (!QTest::qWaitForWindowExposed(w.app.root)) {
                return 1;
            }
            settle(w);
            t["open " + name].push_back(ms_since(t0));

            // The strip's controls, as the user reaches them.
            auto* strip = w.app.root->findChild<QWidget*>("strip");
            auto* sort_box = strip->findChild<QComboBox*>("sort");
            auto* filter = strip->findChild<QLineEdit*>("filter");
            auto* notice = strip->findChild<QAbstractButton*>("notice");
            for (const auto sort :
                 {tidemark::Sort::urgency, tidemark::Sort::name, tidemark::Sort::list}) {
                t["sort " + name].push_back(timed(w, [&] {
                    const int index = sort_box->findData(
                        QString::fromStdString(std::string(tidemark::sort_key(sort))));
                    sort_box->setCurrentIndex(index);
                    emit sort_box->activated(index);
                }));
            }
            t["filter " + name].push_back(timed(w, [&] { filter->setText("host-9"); }));
            t["filter " + name].push_back(timed(w, [&] { filter->clear(); }));
            t["count toggle " + name].push_back(timed(w, [&] { notice->click(); }));  // only
            t["count toggle " + name].push_back(timed(w, [&] { notice->click(); }));

            if (view == tidemark::View::cards) {
                for (int i = 0; i < 3; ++i) {
                    const std::string host = "host-" + std::to_string(500 + i) + ".example.com";
                    t["remove " + name].push_back(timed(w, [&] { w.remove(host); }));
                    w.entry->setText(QString::fromStdString(host));
                    t["add " + name].push_back(
                        timed(w, [&] { QTest::keyClick(w.entry, Qt::Key_Return); }));
                }
            }
        }
        // Pasting 500 new hosts into a list of 500.
        for (int round = 0; round < 3; ++round) {
            Json half = full;
            half["assets"].erase(half["assets"].begin() + 500, half["assets"].end());
            tidemark::save(half);
            tidemark::Tidemark w(parts);
            w.app.root->show();
            if (!QTest::qWaitForWindowExposed(w.app.root)) {
                return 1;
            }
            settle(w);
            QString pasted;
            for (int i = 0; i < 500; ++i) {
                pasted += QStringLiteral("new-%1.example.org\n").arg(i);
            }
            w.entry->setText(pasted);
            t["paste 500 " + name].push_back(
                timed(w, [&] { QTest::keyClick(w.entry, Qt::Key_Return); }));
        }
    }
    // The share of an add, a remove or a paste that is the file's read-modify-write.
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
    for (const auto& [what, v] : t) {
        std::printf("%-22s median %7.1f ms  max %7.1f ms  (of %zu)\n", what.c_str(), median(v),
                    *std::max_element(v.begin(), v.end()), v.size());
    }
    std::printf("the file's read-modify-write at 1000 hosts: median %.1f ms\n", median(rmw));
    std::printf("the header badge's question to the scheduler: median %.1f ms\n", median(badge));
    std::printf("peak memory: %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
    std::filesystem::remove_all(*dir);
    return 0;
}
