#pragma once
// Text for a terminal: what the program prints on standard error (or standard output) may carry
// words from outside (a host from a hand-edited file, a path, a peer's error text), and none of
// them may move the cursor, retitle the window or clear the screen.

#include <string>
#include <string_view>

namespace kit {

// One line safe to print: every C0 control (line breaks and tabs included), DEL and every C1
// control (U+0080 to U+009F, CSI among them) becomes "?", and so does each byte that is not part
// of well-formed UTF-8, which a terminal set to an 8-bit code page could take for a C1 control.
// Everything else, letters beyond ASCII among them, stays as it is.
std::string printable(std::string_view text);

}  // namespace kit
