#pragma once
// The main window's two small windows: the Last check panel (every alert of the last pass with
// its host, severity and message, and whether it could be shown) and one host's card on its own.
// Both are themed, close on Escape or their Close button, and delete themselves when closed.

#include <QDialog>
#include <functional>
#include <optional>
#include <string>

#include "app/last_pass.h"

namespace tidemark {

// The panel for `last` (none: no pass recorded yet), owned by `parent`, shown.
QDialog* last_check_panel(QWidget* parent, const std::optional<LastPass>& last);

// A dialog titled with `host` that holds the card `make` builds in the parent it is given, shown.
QDialog* card_dialog(QWidget* parent, const std::string& host,
                     const std::function<QWidget*(QWidget* parent)>& make);

// How many alerts of a recorded pass were not shown.
std::size_t not_shown(const LastPass& last);

}  // namespace tidemark
