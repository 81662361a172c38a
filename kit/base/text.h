#pragma once
// The kit's one set of text tools. Texts are UTF-8 in std::string; a "character" is a code point.
// UTF-8 is well-formed as RFC 3629 says: no overlong forms, no surrogates, nothing beyond
// U+10FFFF, no sequence cut short.
//
// Text for a terminal: what the program prints on standard error (or standard output) may carry
// words from outside (a host from a hand-edited file, a path, a peer's error text), and none of
// them may move the cursor, retitle the window or clear the screen: print it through `printable`.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kit {

// ---- UTF-8 ------------------------------------------------------------------------------------

// The length of the well-formed sequence that starts at s[i], or 0.
std::size_t utf8_length_at(std::string_view s, std::size_t i);

// The character at s[i], with `i` moved past it; U+FFFD for a byte that starts no well-formed
// sequence, with `i` moved past that byte alone (so each broken byte counts as one character).
char32_t next_code_point(std::string_view s, std::size_t& i);

bool valid_utf8(std::string_view s);

// `s` with every byte that belongs to no well-formed sequence replaced by U+FFFD.
std::string scrubbed(std::string_view s);

// The characters of `s`, each broken byte as U+FFFD; and back (every value below U+110000 as its
// sequence).
std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view s);

// UTF-16 bytes (without their byte-order mark; big-endian or little-endian) as UTF-8. A surrogate
// without its pair, and an odd byte at the end, each become U+FFFD.
std::string utf8_from_utf16(std::string_view bytes, bool big_endian);

// How many characters `s` holds, each broken byte as one (as next_code_point walks it).
std::size_t count(std::string_view s);

// `s` cut to at most `n` characters, never inside a sequence: `s` whole when it has no more,
// else its first characters followed by `mark` (an ellipsis, say), the mark counted in the `n`.
std::string shorten(std::string_view s, std::size_t n, std::string_view mark = "");

// ---- ASCII ------------------------------------------------------------------------------------

// ASCII letters in lower case; every other byte as it is, whatever the C locale says.
std::string lower(std::string_view s);

// `s` without the `blanks` at either end.
std::string_view trim(std::string_view s, std::string_view blanks = " \t\r\n");

// Every byte outside printable ASCII (space to '~') as "?": for words that must stay ASCII.
std::string ascii_printable(std::string_view s);

// The value of exactly `n` ASCII digits at `at` (a date's "2025", "03"); -1 when `s` holds fewer
// than `n` bytes there or one of them is not a digit. For small `n`: nine digits at most.
int digits_at(std::string_view s, std::size_t at, std::size_t n);

// ---- markup -----------------------------------------------------------------------------------

// `s` with the characters that mean something to XML escaped (&, <, > and "), and the
// apostrophe too when `apostrophe` (for an attribute value in single quotes). Entities are
// escaped again: "&lt;" becomes "&amp;lt;".
std::string xml_escape(std::string_view s, bool apostrophe = false);

// ---- for people ----------------------------------------------------------------------------

// One line safe to print: every C0 control (line breaks and tabs included), DEL and every C1
// control (U+0080 to U+009F, CSI among them) becomes "?", and so does each byte that is not part
// of well-formed UTF-8, which a terminal set to an 8-bit code page could take for a C1 control;
// so does each bidirectional control (U+202A-U+202E, U+2066-U+2069, U+200E, U+200F, U+061C),
// which would make a line read in another order than it was written. Everything else, letters
// beyond ASCII among them, stays as it is.
std::string printable(std::string_view text);

// A path as UTF-8 on every platform, whatever it holds (for messages and records).
std::string path_text(const std::filesystem::path& path);

}  // namespace kit
