#include "kit/theme/qt/theme_qt.h"

#include <QStringList>

namespace kit::theme {

QFont qfont(const Font& font) {
    QStringList families;
    for (std::string_view family : font.families) {
        families << QString::fromUtf8(family.data(), static_cast<qsizetype>(family.size()));
    }
    QFont result;
    // setFamilies keeps the whole list, so the first face the machine has is the one drawn.
    result.setFamilies(families);
    result.setPointSize(font.size);
    result.setWeight(font.bold ? QFont::Bold : QFont::Normal);
    return result;
}

QColor qcolor(std::string_view colour) {
    return QColor::fromString(
        QUtf8StringView(colour.data(), static_cast<qsizetype>(colour.size())));
}

}  // namespace kit::theme
