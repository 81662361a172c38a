// The palette's words and fonts as the windows use them.

#include <QFontDatabase>
#include <QFontInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "kit/theme/qt/theme_qt.h"
#include "kit/theme/theme.h"

namespace theme = kit::theme;

namespace {

// Which colour each level word has is seen on the cards (test_window); what the maps share is
// that a word they do not hold, in any spelling, is muted.
TEST(Theme, AWordNoMapHoldsIsMuted) {
    for (const std::string_view word : {"", "Critical", "error"}) {
        SCOPED_TRACE(std::string(word));
        EXPECT_EQ(theme::severity(word), theme::INK_3);
    }
    EXPECT_EQ(theme::grade_colour("G"), theme::INK_3);
}

TEST(Theme, EveryColourIsHashAndSixUpperCaseHexDigitsThatQtReads) {
    const std::string_view colours[] = {
        theme::GROUND, theme::CARD,  theme::CARD_2, theme::LINE, theme::INK,
        theme::INK_2,  theme::INK_3, theme::BLUE,   theme::CYAN, theme::AMBER,
        theme::NAVY,   theme::GOOD,  theme::WARN,   theme::BAD,  theme::HIGH,
    };
    const QRegularExpression form(QStringLiteral("^#[0-9A-F]{6}$"));
    for (std::string_view colour : colours) {
        SCOPED_TRACE(std::string(colour));
        EXPECT_TRUE(form.match(QString::fromLatin1(colour.data(), colour.size())).hasMatch());
        EXPECT_EQ(theme::qcolor(colour).name(QColor::HexRgb).toUpper().toStdString(), colour);
    }
    EXPECT_FALSE(theme::qcolor("not a colour").isValid());
}

TEST(Theme, FontsAskForTheWindowsFaceFirstAndLandOnAFallbackHere) {
    struct Row {
        const char* label;
        theme::Font font;
        const char* first;
        bool fixed_pitch;
    } rows[] = {
        {"FONT", theme::FONT, "Segoe UI", false},     {"FONT_H", theme::FONT_H, "Segoe UI", false},
        {"FONT_B", theme::FONT_B, "Segoe UI", false}, {"MONO", theme::MONO, "Consolas", true},
        {"MONO_S", theme::MONO_S, "Consolas", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const QFont font = theme::qfont(row.font);
        ASSERT_EQ(font.families().size(), 3);
        EXPECT_EQ(font.families().first(), row.first);
        EXPECT_EQ(font.pointSize(), row.font.size);
        EXPECT_EQ(font.bold(), row.font.bold);
        // Whatever face the machine has, it is one of the families asked for and of the kind
        // asked for: a monospace list never ends on a proportional face.
        const QFontInfo drawn(font);
        EXPECT_TRUE(font.families().contains(drawn.family())) << drawn.family().toStdString();
        EXPECT_EQ(drawn.fixedPitch(), row.fixed_pitch) << drawn.family().toStdString();
    }
}

}  // namespace
