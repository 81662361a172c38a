#pragma once
// What the files of the kit's window layer share and no caller needs.

#include <QBoxLayout>
#include <QColor>
#include <QWidget>

namespace kit::ui {

// Sets the text colour of a label, an entry or a text area.
void set_ink(QWidget* w, const QColor& ink);
// The box layout of a widget that the factories made (nullptr for any other layout).
QBoxLayout* box(QWidget* w);

}  // namespace kit::ui
