#pragma once
// Child processes, the parts that need no toolkit: the Windows command line that hands a program
// exactly the arguments meant for it, and the decoding of what Windows console programs write.

#include <string>
#include <string_view>
#include <vector>

namespace kit::platform {

// One command line that CommandLineToArgvW, and the C runtime's own argument parsing, split back
// into exactly `args`. UTF-16, the form Windows keeps command lines in, so every file name goes
// through whole (unpaired surrogates included). Built the same on every platform.
std::u16string windows_command_line(const std::vector<std::u16string>& args);

#ifdef _WIN32
// What a console program (schtasks and its kind) wrote, as UTF-8: such programs write in the OEM
// code page, not the ANSI one.
std::string oem_to_utf8(std::string_view bytes);
#endif

}  // namespace kit::platform
