#pragma once
// The desktop side of the program: the main window, the desktop alert and the scheduler of the
// background checks (which drives its commands through Qt's processes). It is built as a
// module of its own (tidemark_desktop) that the program loads only when it needs a window or an
// alert, so the command line and the unattended pass start without loading the windowing
// libraries at all, and a server without a display never touches them.
//
// The entry points have C names, so the loader finds them by name; they are C++ functions
// otherwise (the module and the program share one C++ runtime), and the alert fails outward with
// the exception kit::notify::alert throws.

#include <string>
#include <utility>

#include "app/schedule/schtasks/schtasks.h"

extern "C" {

// Opens the main window and runs it until it is closed; the program's exit status.
int tidemark_desktop_window(int argc, char** argv);

// Shows one desktop alert (the toast, or the fallback window) and returns when it is done.
void tidemark_desktop_alert(const std::string& title, const std::string& body);

// The background checks (app/schedule/schedule.h): which is on, a tidemark::Cadence as a number;
// and turning one on (weekly, daily) or off, true when done, the sentence for the user in
// `message`.
int tidemark_desktop_cadence();
bool tidemark_desktop_schedule(int cadence, std::string& message);
}

namespace tidemark {

// The same, loaded from the module on first use. The window's failure to load is reported on
// standard error (status 1); the alert's is thrown as std::runtime_error.
int open_window(int argc, char** argv);
void desktop_alert(const std::string& title, const std::string& body);
// A module that cannot be loaded is thrown as std::runtime_error here too.
Cadence scheduled_cadence();
std::pair<bool, std::string> set_schedule(Cadence cadence);

}  // namespace tidemark
