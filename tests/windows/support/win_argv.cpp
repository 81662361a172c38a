// A program that starts as the product does, through a plain main: it writes its arguments after
// its own name as a JSON object of two arrays of strings (ASCII, \u escapes): "read", as the
// platform layer reads them, and "ansi", argv as the runtime gave it, in the ANSI code page.

#include <windows.h>

#include <string>
#include <vector>

#include "kit/base/json.h"
#include "kit/platform/system.h"

namespace {

// Bytes of another code page are no UTF-8: they are kept as the code points of their values, so
// the JSON can hold them and the test can tell them apart.
std::string as_latin1(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = kit::platform::arguments(argc, argv);
    kit::Json read = kit::Json::array();
    for (std::size_t i = 1; i < args.size(); ++i) {
        read.push_back(args[i]);
    }
    kit::Json ansi = kit::Json::array();
    for (int i = 1; i < argc; ++i) {
        ansi.push_back(as_latin1(argv[i]));
    }
    const std::string text = kit::Json{{"read", read}, {"ansi", ansi}}.dump(-1, ' ', true) + "\n";
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &put,
              nullptr);
    return 0;
}
