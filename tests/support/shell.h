#pragma once
// Running the real tools a test checks our files with (qpdf, pdftotext) through the shell.

#include <filesystem>
#include <string>
#include <utility>

namespace test {

// Runs `command` through /bin/sh (test::launch) with standard error joined to standard output;
// gives the exit status (128 + the signal when the shell was ended by one) and the output.
std::pair<int, std::string> run(const std::string& command);

// A path as one shell word.
std::string shell_arg(const std::filesystem::path& path);

}  // namespace test
