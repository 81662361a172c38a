#pragma once
// The kit's one palette: named colours, the level and word colour maps, the fonts and the maker's
// web address. Constants only; every window of the kit draws with these.

#include <array>
#include <cstddef>
#include <string_view>

#include "kit/expiry/expiry.h"
#include "kit/settings.h"

namespace kit::theme {

// Colours as "#RRGGBB", the form the GUI toolkit takes them in.
inline constexpr std::string_view GROUND = "#041A34";
inline constexpr std::string_view CARD = "#0B3768";
inline constexpr std::string_view CARD_2 = "#02121F";
inline constexpr std::string_view LINE = "#134A86";
inline constexpr std::string_view INK = "#EAF3FD";
inline constexpr std::string_view INK_2 = "#A9C6E8";
inline constexpr std::string_view INK_3 = "#7093BC";
inline constexpr std::string_view BLUE = "#1A6FD4";
inline constexpr std::string_view CYAN = "#3B93E8";
inline constexpr std::string_view AMBER = "#FFB020";
inline constexpr std::string_view NAVY = "#06254A";
inline constexpr std::string_view GOOD = "#34D399";
inline constexpr std::string_view WARN = "#FFB020";  // same value as AMBER, a name of its own
inline constexpr std::string_view BAD = "#FF6B6B";
inline constexpr std::string_view HIGH = "#FF9C6B";

struct Entry {
    std::string_view word;
    std::string_view colour;
};

struct LevelColour {
    expiry::Level level;
    std::string_view colour;
};

// The colour of each level of the expiry clocks, in the order of expiry::LEVELS.
inline constexpr std::array<LevelColour, expiry::LEVEL_COUNT> LEVEL_COLOUR{{
    {expiry::Level::expired, BAD},
    {expiry::Level::critical, BAD},
    {expiry::Level::warning, AMBER},
    {expiry::Level::notice, CYAN},
    {expiry::Level::ok, GOOD},
    {expiry::Level::unknown, INK_3},
}};
static_assert([] {
    for (std::size_t i = 0; i < LEVEL_COLOUR.size(); ++i) {
        if (LEVEL_COLOUR[i].level != expiry::LEVELS[i]) {
            return false;
        }
    }
    return true;
}());

// The severity words of finding rows (the maker's other tools), beside the level words.
inline constexpr std::array<Entry, 6> SEVERITY{{
    {"critical", BAD},
    {"high", HIGH},
    {"medium", AMBER},
    {"low", INK_3},
    {"info", INK_3},
    {"good", GOOD},
}};

inline constexpr std::array<Entry, 6> GRADE_COLOUR{{
    {"A", GOOD},
    {"B", GOOD},
    {"C", AMBER},
    {"D", HIGH},
    {"E", BAD},
    {"F", BAD},
}};

// A word's colour in a map; INK_3 for any word the map does not hold.
constexpr std::string_view lookup(const auto& map, std::string_view word) {
    for (const auto& e : map) {
        if (e.word == word) {
            return e.colour;
        }
    }
    return INK_3;
}
// A level's colour, as every window draws it.
constexpr std::string_view colour(expiry::Level level) {
    return LEVEL_COLOUR[expiry::place(level)].colour;
}
// The colour of a level word (an alert's severity is one) or a finding's severity word.
constexpr std::string_view severity(std::string_view word) {
    for (const auto& e : LEVEL_COLOUR) {
        if (expiry::word(e.level) == word) {
            return e.colour;
        }
    }
    return lookup(SEVERITY, word);
}
constexpr std::string_view grade_colour(std::string_view grade) {
    return lookup(GRADE_COLOUR, grade);
}

// A font: families in order of preference, size in points, weight. Segoe UI and Consolas are the
// Windows faces; elsewhere the nearest sans (Noto Sans, DejaVu Sans) and monospace (DejaVu Sans
// Mono, Liberation Mono) families stand in.
struct Font {
    std::array<std::string_view, 3> families;
    int size;
    bool bold;
};

inline constexpr std::array<std::string_view, 3> SANS{"Segoe UI", "Noto Sans", "DejaVu Sans"};
inline constexpr std::array<std::string_view, 3> MONOSPACE{"Consolas", "DejaVu Sans Mono",
                                                           "Liberation Mono"};

inline constexpr Font FONT{SANS, 9, false};
inline constexpr Font FONT_B{SANS, 9, true};
inline constexpr Font FONT_H{SANS, 15, true};
inline constexpr Font FONT_SUB{SANS, 8, false};
inline constexpr Font MONO{MONOSPACE, 8, false};
inline constexpr Font MONO_S{MONOSPACE, 7, false};

inline constexpr std::string_view SITE = kit::settings::SITE;

}  // namespace kit::theme
