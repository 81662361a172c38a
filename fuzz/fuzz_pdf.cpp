// The PDF text path: any UTF-8 (or broken) text measured, cut, wrapped, escaped and drawn in each
// standard font, then the document built. Escaped text is ASCII; a cut text fits its width.
// The first three bytes choose the font, the size and the width.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "kit/pdfw/pdfw.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3 || !fuzz::small(size, 16 * 1024)) {
        return 0;
    }
    namespace pdfw = kit::pdfw;
    const std::string_view font = pdfw::FONTS[data[0] % pdfw::FONTS.size()].tag;
    const double points = 1 + data[1] % 40;
    const double width = data[2] * 2.5;
    const std::string_view text = fuzz::text(data + 3, size - 3);

    static_cast<void>(pdfw::width_of(text, font, points));
    const double drawn = pdfw::advance_width(text, font, points);
    FUZZ_CHECK(drawn >= 0);
    const std::string cut = pdfw::fit(text, width, font, points);
    FUZZ_CHECK(cut.empty() || pdfw::advance_width(cut, font, points) <= width * (1 + 1e-9) + 1e-9);
    static_cast<void>(pdfw::wrap(text, width, font, points));
    static_cast<void>(pdfw::drawable(text));
    for (const char c : pdfw::_esc(text)) {
        FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
    }

    pdfw::Pdf pdf;
    pdf.info({std::string(text), std::string(text), "D:20261221090000Z"});
    pdf.text(40, 60, text, font, points, pdfw::BLACK, pdfw::Align::left);
    pdf.text(300, 80, text, font, points, pdfw::BLACK, pdfw::Align::right);
    pdf.text(300, 100, cut, font, points, pdfw::BLACK, pdfw::Align::center);
    pdf.paragraph(40, 120, width, text, font, points);
    pdf.header(text, text, text, text);
    pdf.link(40, 200, 100, 12, text);
    pdf.bookmark(text, 200);
    pdf.footer(text, std::chrono::year_month_day{std::chrono::year{2026} / 12 / 21});
    static_cast<void>(pdf.build());
    return 0;
}
