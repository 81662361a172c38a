#pragma once
// The watch report behind "Save report": a PDF snapshot of the watch database the window holds
// (the state the last check pass stored; nothing is checked here), saved where the user says and
// opened with the desktop's default application.
//
// Every record is read through the record reader (app/core/record.h) at the report's instant, so
// its day counts, trust, staleness and verdicts are the ones the window and the command line show.
// Page 1 carries the header with the time of the last pass, the tallies, a 12-month outlook and
// the hosts that need attention, most urgent first; then the whole list follows in list order.
// Every page has its column heads, its footer and "Page n of N".
//
// `report` and `_cell` are pure: they read the database and never fail on its shape (a record or
// clock of the wrong type reads as absent). `export_report` is the command itself; the window
// passes it its status line, and tests pass stand-ins for the dialog and the opener.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "app/core/record.h"
#include "kit/base/json.h"
#include "kit/pdfw/pdfw.h"

namespace kit::ui {
class App;
}

namespace tidemark {

using kit::Json;

// One table cell, ready for Pdf::text.
struct Cell {
    std::string text;
    std::string_view font;
    double size;
    kit::pdfw::Rgb colour;
};

// The whole report of `db`, read at `now` (its dates are local dates of that instant);
// `computer` is drawn under the month unless empty.
kit::pdfw::Pdf report(const Json& db, TimePoint now, std::string_view computer);

// How a host is printed: as stored when the standard fonts can draw every character of it, else
// in its A-label (punycode) form, so no host prints as question marks.
std::string printable_host(std::string_view host);

// COMPUTERNAME, or on Linux the host name when that is unset or empty (kit/platform/system.h).
std::string computer_name();

// "tidemark-2025-03-03.pdf".
std::string report_file_name(std::chrono::year_month_day today);

// Shows `text` (UTF-8) in the status line in a window theme colour.
using SayFn = std::function<void(const std::string& text, std::string_view colour)>;
// Asks for the path to save to, proposing a file name; empty when the user cancelled.
using SaveDialogFn = std::function<std::string(const std::string& default_name)>;
// Opens a saved file with its default application; empty on success, else the reason.
using OpenFn = std::function<std::string(const std::string& path)>;

// The desktop's default open action (QDesktopServices).
std::string open_with_default_app(const std::string& path);

// The "Save report" command. Every outcome goes to `say`: a refusal of an empty list in AMBER
// (no dialog), "Saved <path>" in GOOD, and any failure to build, write or open as
// "Could not save: <reason>" in BAD. A cancelled dialog says nothing and writes nothing.
void export_report(const Json& db, const SayFn& say, const SaveDialogFn& ask,
                   const OpenFn& open = open_with_default_app,
                   TimePoint now = std::chrono::system_clock::now());

// The same command wired to a window shell: its status line, its save dialog and its opener.
void export_report(kit::ui::App& app, const Json& db,
                   TimePoint now = std::chrono::system_clock::now());

// ---- reachable from the tests ------------------------------------------------------------------

// The cell of one clock as the record reader read it: its date and days with the level's word
// ("2026-12-24     3d  CRITICAL"), "EXPIRED" once past, or why it is not known.
Cell _cell(const ClockReading& clock);

}  // namespace tidemark
