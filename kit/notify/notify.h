#pragma once
// Desktop alerts. `alert` shows one notification on the desktop (a toast through Windows
// PowerShell on Windows, a freedesktop notification over D-Bus elsewhere) and, when that is not
// shown for any reason, a plain window that stays above all others until the user closes it.
// Every call blocks its caller until the alert is done.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "kit/settings.h"

class QDeadlineTimer;
class QWidget;

namespace kit::notify {

// The AppUserModelID of Windows PowerShell: the toast is shown and filed under it.
inline constexpr std::string_view APP_ID =
    R"({1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\WindowsPowerShell\v1.0\powershell.exe)";

// Opened by Windows when the user clicks a toast.
inline constexpr std::string_view LAUNCH = kit::settings::TOOLS_PAGE;

// Characters of the toast's title and body, counted before XML escaping.
inline constexpr std::size_t TITLE_LIMIT = 120;
inline constexpr std::size_t BODY_LIMIT = 300;

// The longest a toast may take to be handed over before it counts as not shown.
inline constexpr std::chrono::milliseconds TOAST_WAIT{25'000};

// How urgent an alert is: the freedesktop "urgency" hint (0 low, 1 normal, 2 critical). A
// critical notification stays on screen until the user dismisses it on most desktops.
enum class Urgency : unsigned char { normal = 1, critical = 2 };

// A toast, else the fallback window. Never fails on account of the toast; a fallback window that
// cannot be opened (no display) throws std::runtime_error with a message naming the alert.
void alert(std::string_view title, std::string_view body, std::string_view launch = LAUNCH,
           Urgency urgency = Urgency::normal);

// true when the desktop accepted the notification; false in every other case, never a throw.
bool toast(std::string_view title, std::string_view body, std::string_view launch = LAUNCH,
           Urgency urgency = Urgency::normal);

// Shows title and body, whole and unescaped, and returns when the user has closed the window.
// Works on the GUI thread, on a worker while the GUI thread runs, and before any application
// object exists (one is made for the window). Throws std::runtime_error when no display can be
// opened or the window cannot be brought up.
void fallback_window(std::string_view title, std::string_view body);

// The toast document: title and body without what XML cannot carry, cut to their limits, then
// escaped; launch the same without the cut.
std::string toast_xml(std::string_view title, std::string_view body, std::string_view launch);

// The line the toast script prints once Windows has taken the toast (Show returned without
// throwing). A PowerShell that ends with status 0 without it, as a stand-in or a stub may, has
// shown nothing.
inline constexpr std::string_view TOAST_SHOWN = "tidemark-toast-shown";

// The PowerShell script that shows `xml`, printing TOAST_SHOWN after it. ASCII only: the document
// travels as base64 of its UTF-8 bytes and is decoded inside the script, so no text of it is ever
// parsed as PowerShell.
std::string toast_script(std::string_view xml);

// Where a window can be opened: the Qt platform to start for it (empty: the environment's own
// choice), or why none can (no display, or one that does not answer). Asked before an
// application object is made, since Qt ends the process when its platform cannot start.
struct Display {
    bool usable = false;
    std::string platform;
    std::string problem;
};
Display find_display();

// ---- reachable from the tests ------------------------------------------------------------------

// "&" "<" ">" and the double quote as entities, the ampersand first; the apostrophe stays.
std::string _xml_escape(std::string_view value);

namespace detail {

// What is left of the wait, as the whole milliseconds that Qt's waits take; at least one, since
// zero or less would mean "no limit" to some of them.
int remaining_ms(const QDeadlineTimer& deadline);

// The text without what XML 1.0 cannot carry: control characters other than tab, line feed and
// carriage return, U+FFFE and U+FFFF, and bytes that are not well-formed UTF-8.
std::string xml_chars(std::string_view text);

// The two routes: PowerShell's callable on any platform, D-Bus's built on Linux alone. `wait`
// bounds the whole attempt.
bool powershell_toast(std::string_view title, std::string_view body, std::string_view launch,
                      std::chrono::milliseconds wait = TOAST_WAIT);
bool dbus_toast(std::string_view title, std::string_view body,
                std::chrono::milliseconds wait = TOAST_WAIT, Urgency urgency = Urgency::normal);

// The fallback window, built and not shown.
std::unique_ptr<QWidget> fallback_widget(std::string_view title, std::string_view body);

}  // namespace detail

}  // namespace kit::notify
