#pragma once
// The main window's small windows: the Last check panel (every alert of the last pass with its
// host, severity and message, whether it could be shown, and Acknowledge), one host's card on its
// own, and the thresholds of one host. They are themed, close on Escape or their Close (or
// Cancel) button, and delete themselves when closed.

#include <QDialog>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/alerting.h"
#include "app/core/last_pass.h"
#include "kit/base/json.h"

namespace tidemark {

// What the Last check panel's Acknowledge buttons do: `state` tells how a host's clock stands
// now, `acknowledge` acknowledges it and says whether that was done. None: no buttons.
struct PanelActions {
    enum class Clock { quiet, alerting, acknowledged };
    std::function<Clock(const std::string& host, Which which)> state;
    std::function<bool(const std::string& host, Which which)> acknowledge;
};

// The panel for `last` (none: no pass recorded yet), owned by `parent`, shown. An alert whose
// clock can be acknowledged has an Acknowledge button; one whose clock is acknowledged says so
// ("acknowledged" in INK_3).
QDialog* last_check_panel(QWidget* parent, const std::optional<LastPass>& last,
                          const PanelActions& actions = {});
// Shows `last` in an open Last check panel in place of what it showed, keeping its scroll, when
// what it would show (the alerts, and how each clock stands by `actions.state`) differs. The old
// rows are deleted later, so a button of theirs may be the one whose click led here.
void refill_last_check(QDialog* panel, const std::optional<LastPass>& last,
                       const PanelActions& actions = {});

// A dialog titled with `host` that holds the card `make` builds in the parent it is given, shown.
QDialog* card_dialog(QWidget* parent, const std::string& host,
                     const std::function<QWidget*(QWidget* parent)>& make);
// Puts the card `make` builds in place of the one a card dialog holds (the old one is deleted
// later, as above).
void replace_card(QDialog* dialog, const std::function<QWidget*(QWidget* parent)>& make);

// The thresholds of one host, from its asset entry: the certificate's and the registration's
// steps as typed ("60,30,7"; empty for the standard ones), checked as the command line checks
// them. Save hands the settings to `save`, which keeps them and says whether it did; the dialog
// then closes. A refusal is shown in BAD and the dialog stays.
QDialog* thresholds_dialog(QWidget* parent, const std::string& host, const kit::Json& entry,
                           const std::function<bool(const std::vector<LadderSetting>&)>& save);

// The registration date of one host from its registrar's invoice, picked on a calendar (today
// when the entry holds none). OK hands the date to `save`, Remove date hands none (shown only
// while the entry holds one); each closes the dialog when `save` says it kept the change.
QDialog* registration_date_dialog(
    QWidget* parent, const std::string& host, const kit::Json& entry,
    const std::function<bool(std::optional<std::chrono::year_month_day>)>& save);

// How many alerts of a recorded pass were not shown.
std::size_t not_shown(const LastPass& last);

}  // namespace tidemark
