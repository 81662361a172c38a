// The manual and the shell completions against the program's own help: every command and option
// that `tidemark --help` and `tidemark COMMAND --help` list is documented under that command in
// the manual, and every command and long option is offered by each completion.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/program.h"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Help {
    std::vector<std::string> commands;  // the names under "Subcommands:"
    std::vector<std::string> options;   // every spelling: -w and --warning
};

// CLI11's layout: a heading line ("Options:"), then entries indented by two spaces.
Help help_of(const std::vector<std::string>& args) {
    const test::Outcome o = test::launch(TIDEMARK_EXE, args);
    EXPECT_EQ(o.status, 0) << o.err;
    Help h;
    std::istringstream lines(o.out);
    std::string line;
    std::string heading;
    const std::regex entry(R"(^  (\S+))");
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == ':' && line.front() != ' ') {
            heading = line;
            continue;
        }
        std::smatch m;
        if (!std::regex_search(line, m, entry)) {
            continue;
        }
        if (heading == "Subcommands:") {
            h.commands.push_back(m[1]);
        } else if (heading == "Options:") {
            std::stringstream spellings(m[1]);
            for (std::string s; std::getline(spellings, s, ',');) {
                h.options.push_back(s);
            }
        }
    }
    return h;
}

std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// The manual's flags by the command whose entry they sit in (`.It Cm config rdap` is
// "config rdap"); those before the first command entry belong to the program ("").
std::map<std::string, std::set<std::string>> manual_flags() {
    std::map<std::string, std::set<std::string>> flags;
    std::istringstream lines(read(TIDEMARK_MANUAL));
    std::string line;
    std::string command;
    const std::regex flag(R"((?:^\.|\s)Fl (\S+))");
    const std::regex name("[a-z]+");
    while (std::getline(lines, line)) {
        if (line.starts_with(".It Cm ")) {
            // The command's words run up to the first macro (Ar, Op, ...).
            command.clear();
            for (const auto& w : words(line.substr(7))) {
                if (!std::regex_match(w, name)) {
                    break;
                }
                command += (command.empty() ? "" : " ") + w;
            }
            flags[command];  // an entry, with or without options
        }
        for (auto it = std::sregex_iterator(line.begin(), line.end(), flag);
             it != std::sregex_iterator(); ++it) {
            flags[command].insert("-" + (*it)[1].str());
        }
    }
    return flags;
}

std::vector<std::string> commands_of_the_program() {
    std::vector<std::string> all;
    for (const auto& c : help_of({"--help"}).commands) {
        all.push_back(c);
        for (const auto& sub : help_of({c, "--help"}).commands) {
            all.push_back(c + " " + sub);
        }
    }
    return all;
}

TEST(Manual, DocumentsEveryCommandAndOptionUnderItsCommand) {
    const auto flags = manual_flags();
    for (const auto& o : help_of({"--help"}).options) {
        EXPECT_TRUE(flags.at("").contains(o)) << "the program's " << o;
    }
    for (const auto& command : commands_of_the_program()) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(flags.contains(command)) << "no entry for the command";
        std::vector<std::string> args = words(command);
        args.emplace_back("--help");
        for (const auto& o : help_of(args).options) {
            if (o == "-h" || o == "--help") {
                continue;  // every command's, said once for all of them
            }
            EXPECT_TRUE(flags.at(command).contains(o)) << o;
        }
    }
}

TEST(Completions, OfferEveryCommandAndLongOption) {
    std::set<std::string> names;
    for (const auto& command : commands_of_the_program()) {
        names.insert(words(command).back());
        std::vector<std::string> args = words(command);
        args.emplace_back("--help");
        for (const auto& o : help_of(args).options) {
            if (o.starts_with("--")) {
                names.insert(o);
            }
        }
    }
    for (const auto& o : help_of({"--help"}).options) {
        if (o.starts_with("--")) {
            names.insert(o);
        }
    }
    const fs::path dir = TIDEMARK_COMPLETIONS;
    for (const char* file : {"tidemark.bash", "_tidemark", "tidemark.fish"}) {
        SCOPED_TRACE(file);
        const std::string text = read(dir / file);
        ASSERT_FALSE(text.empty());
        for (const auto& name : names) {
            // fish spells a long option as `-l name`.
            const std::string fish = "-l " + (name.starts_with("--") ? name.substr(2) : name);
            const std::regex word("(^|[^a-z-])" + name + "($|[^a-z-])");
            EXPECT_TRUE(std::regex_search(text, word) || text.find(fish) != std::string::npos)
                << name;
        }
    }
}

}  // namespace
