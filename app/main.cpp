// Program start: "--check" anywhere among the arguments runs one unattended pass; otherwise the
// main window opens.

#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "app/watch.h"

namespace {

bool unattended(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--check") {
            return true;
        }
    }
    return false;
}

// Stands in for the desktop alert until that unit is wired in.
void print_alert(const std::string& title, const std::string& body) {
    std::cout << title << ": " << body << std::endl;
}

int check_pass() {
    try {
        tidemark::run_pass(true, print_alert);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tidemark: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (unattended(argc, argv)) {
        return check_pass();
    }
    std::cout << "The Tidemark window is not built yet; run with --check for one check pass."
              << std::endl;
    return 0;
}
