#include "tests/support/pdf_words.h"

#include <gtest/gtest.h>

#include <charconv>
#include <regex>

#include "tests/support/shell.h"

namespace test {

namespace {

std::string unescaped(std::string s) {
    static const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"},   {"&gt;", ">"},  {"&quot;", "\""},
        {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"},  // last: "&amp;lt;" is the text "&lt;"
    };
    for (const auto& [entity, ch] : entities) {
        for (auto at = s.find(entity); at != std::string::npos; at = s.find(entity, at + 1)) {
            s.replace(at, std::char_traits<char>::length(entity), ch);
        }
    }
    return s;
}

// Numbers as the reader writes them, whatever the test's locale.
double number(const std::ssub_match& m) {
    double v = 0;
    std::from_chars(&*m.first, &*m.first + m.length(), v);
    return v;
}

}  // namespace

std::vector<Word> pdf_words(const std::filesystem::path& path, int page) {
    const auto [status, out] = run("pdftotext -bbox -f " + std::to_string(page) + " -l " +
                                   std::to_string(page) + " " + shell_arg(path) + " -");
    EXPECT_EQ(status, 0) << out;
    static const std::regex word(
        R"re(<word xMin="([-0-9.]+)" yMin="([-0-9.]+)" xMax="([-0-9.]+)" yMax="([-0-9.]+)">(.*?)</word>)re");
    std::vector<Word> words;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), word); it != std::sregex_iterator();
         ++it) {
        words.push_back({unescaped((*it)[5].str()), number((*it)[1]), number((*it)[2]),
                         number((*it)[3]), number((*it)[4])});
    }
    return words;
}

int pdf_pages(const std::filesystem::path& path) {
    const auto [status, out] = run("qpdf --show-npages " + shell_arg(path));
    EXPECT_EQ(status, 0) << out;
    return status == 0 ? std::stoi(out) : 0;
}

}  // namespace test
