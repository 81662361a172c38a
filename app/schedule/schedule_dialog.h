#pragma once
// The "Background checks" dialog that turns the unattended check on and off, and the header's
// badge that says which check is on; both ask the scheduler (app/schedule/schedule.h) afresh each
// time.

#include <QDialog>
#include <functional>
#include <string>

#include "app/schedule/schedule.h"
#include "kit/notify/notify.h"

namespace kit::ui {
class App;
}

namespace tidemark {

// What the dialog and the badge drive; tests replace the alert and shorten the time-outs.
struct Scheduler {
    Route route = native_route();
    Timeouts timeouts;
    // What "Test a notification" raises: the desktop alert.
    std::function<void(const std::string& title, const std::string& body)> alert =
        [](const std::string& title, const std::string& body) { kit::notify::alert(title, body); };
};

// The "Background checks" dialog, owned by and modal to the main window; returns at once with
// the dialog shown. It deletes itself when closed. Turn on installs the check chosen in it
// (weekly or daily); when `short_lived` hosts have certificates shorter than SHORT_LIFETIME
// (app/core/alerting.h) and the weekly check is on, it says so.
QDialog* schedule_dialog(kit::ui::App& app, const Scheduler& scheduler = {}, int short_lived = 0);

// ---- reachable from the tests ------------------------------------------------------------------

// Rebuilds the header's badge area from one fresh question to the scheduler.
void _badge(kit::ui::App& app, const Scheduler& scheduler = {});

}  // namespace tidemark
