#pragma once
// The theme in Qt's terms: a theme font as a QFont that asks for its families in order of
// preference, and a theme colour as a QColor. Shared by every unit that draws widgets.

#include <QColor>
#include <QFont>

#include "kit/theme/theme.h"

namespace kit::theme {

QFont qfont(const Font& font);
QColor qcolor(std::string_view colour);

}  // namespace kit::theme
