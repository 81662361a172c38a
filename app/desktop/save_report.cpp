// The desktop half of the watch report: the "Save report" command, the computer's name and the
// default open action. The layout itself (report.cpp) links no Qt.

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <exception>
#include <filesystem>

#include "app/report/report.h"
#include "kit/theme/theme.h"
#include "kit/ui/ui.h"

namespace tidemark {

namespace {

std::filesystem::path to_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

bool has_assets(const Json& db) {
    if (!db.is_object()) {
        return false;
    }
    const auto it = db.find("assets");
    return it != db.end() && it->is_array() && !it->empty();
}

std::string could_not_open(const std::string& path) {
    return "no application could be started to open it (the report is saved as " + path + ")";
}

}  // namespace

std::string open_with_default_app(const std::string& path) {
    // Qt gives no reason; on Linux it only tells whether the desktop's opener could be started.
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)))) {
        return {};
    }
    return could_not_open(path);
}

void export_report(const Json& db, const SayFn& say, const SaveDialogFn& ask, const OpenFn& open,
                   TimePoint now) {
    if (!has_assets(db)) {
        say("Nothing to report on yet.", kit::theme::AMBER);
        return;
    }
    const std::string path = ask(report_file_name(kit::pdfw::local_date(now)));
    if (path.empty()) {
        return;
    }
    try {
        report(db, now, computer_name()).save(to_path(path));
    } catch (const std::exception& e) {
        say(std::string("Could not save: ") + e.what(), kit::theme::BAD);
        return;
    }
    say("Saved " + path, kit::theme::GOOD);
    bool opened = false;
    try {
        opened = open(path).empty();
    } catch (const std::exception&) {
        // an opener that fails outright has opened nothing
    }
    if (!opened) {
        // The report is on disk: that is a success the user must not read as a failure.
        say("Saved " + path + ", but no application could open it.", kit::theme::WARN);
    }
}

void export_report(kit::ui::App& app, const Json& db, TimePoint now) {
    export_report(
        db, [&app](const std::string& text, std::string_view colour) { app.say(text, colour); },
        [&app](const std::string& name) { return app.dialogs.save_dialog(name, "PDF"); },
        [&app](const std::string& path) {
            const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path));
            return app.open_url(url.toString()) ? std::string() : could_not_open(path);
        },
        now);
}

}  // namespace tidemark
