#pragma once
// The words a real reader (poppler's pdftotext) finds on a page of a PDF file, with the boxes it
// places them in: positions in points, y measured down from the top of the page. A box comes from
// the reader's own metrics of the standard fonts, so it shows where text really ends.

#include <filesystem>
#include <string>
#include <vector>

namespace test {

struct Word {
    std::string text;  // UTF-8, as the reader decodes it
    double x_min;
    double y_min;
    double x_max;
    double y_max;
};

// The words of page `page` (from 1) in the reader's order; a failure to read fails the test.
std::vector<Word> pdf_words(const std::filesystem::path& path, int page);

// The number of pages a reader counts.
int pdf_pages(const std::filesystem::path& path);

}  // namespace test
