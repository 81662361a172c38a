#pragma once
// The card view's asset row: one card per host, made of small parts stacked top to bottom (the
// top line with the dot, the host and the age of the check; the clock line with the certificate
// and registration cells; the never-checked note). A new part is one more function in the list
// in cards.cpp; a new line in a clock cell is one more function in the cell's list.
//
// Cards draw a host's reading (app/core/record.h), never the raw record, and keep nothing of it.

#include <QWidget>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "app/core/record.h"

class QBoxLayout;

namespace tidemark {

// What the buttons on a card do.
struct CardActions {
    std::function<void(const std::string& host)> remove;
    // Acknowledges the host's alerts (the button shows while a clock can be acknowledged) and
    // edits its thresholds; none: no such button.
    std::function<void(const std::string& host)> acknowledge;
    std::function<void(const std::string& host)> thresholds;
    // Enters (or removes) the registration date from the registrar's invoice; none: no such
    // button.
    std::function<void(const std::string& host)> registration_date;
};

// What one card is drawn from: the host's reading and the local date it is read on.
struct CardInput {
    const Reading& reading;
    std::chrono::year_month_day today;
};

// What decides the height of a card: which of its optional lines it has. Cards of one shape are
// equally tall, so the card view places cards it has not made yet by the measure of one it has.
// A part that adds a line to some cards only adds a letter for it here.
std::string card_shape(const Reading& reading);

// The card of one host, unplaced; its object name is the host.
QWidget* make_card(QWidget* parent, const CardInput& input, const CardActions& actions);

// The card of a later spelling of a watched host (hostlist.h's later_spellings), unplaced: one
// quiet line, `host` and "same as FIRST" in INK_3 with Remove at the right; no clocks and no
// verdict, since the pass reads the endpoint once, under its first spelling. Its object name is
// `host`.
QWidget* same_card(QWidget* parent, const std::string& host, const std::string& same_as,
                   const CardActions& actions);

// One clock cell: caption, value line, the failure lines of a clock that cannot be reached
// (failure_lines), then (for the certificate) the trust line, (for the registration) the line of
// the date the user entered (entered_line), then the
// detail line and (for the certificate) its depth lines. Its object name is `label`
// ("Certificate", "Registration").
QWidget* certificate_cell(QWidget* parent, const CertificateReading& ssl);
QWidget* registration_cell(QWidget* parent, const RegistrationReading& domain);

// The width of a clock cell: a dated value line with a long day count, or 40 characters of a
// detail line, whichever is wider in the fonts at hand. Every card's cells have it, so the
// REGISTRATION column lines up from card to card.
int cell_width();

// Draws a card's border in CYAN for a moment, so a newly added host catches the eye.
void highlight(QWidget* card);

}  // namespace tidemark
