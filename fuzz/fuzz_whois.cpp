// A WHOIS server's answer as the reader takes it, for every registry of the built-in table and
// one it lacks, and as a registrar's and as IANA's answer. Nothing may fail, and a date comes out
// only as a valid instant the registration clock reads.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "kit/base/text.h"
#include "kit/expiry/expiry.h"
#include "kit/expiry/whois.h"

namespace {

namespace w = kit::expiry::whois;

void check(const w::Reading& r) {
    FUZZ_CHECK(r.expires.has_value() == (r.outcome == w::Outcome::expires));
    if (r.expires) {
        FUZZ_CHECK(kit::expiry::read_instant(kit::Json(*r.expires)).has_value());
    }
    for (const std::string* s : {&r.text, &r.registrar, &r.referral}) {
        FUZZ_CHECK(kit::valid_utf8(*s));
        for (const char c : *s) {
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::text(data, size);
    const auto rows = w::table();
    // The first byte picks the registry, so every row's forms and zone are reached.
    const std::size_t pick = size == 0 ? 0 : data[0] % (rows.size() + 1);
    const std::string_view suffix = pick < rows.size() ? rows[pick].suffix : "example";
    check(w::read_whois(suffix, bytes));
    check(w::read_registrar(bytes));
    if (const auto refer = w::read_refer(bytes)) {
        FUZZ_CHECK(!refer->empty() && kit::lower(*refer) == *refer);
    }
    if (const auto query = w::query_for(suffix, bytes.substr(0, 64))) {
        FUZZ_CHECK(query->ends_with("\r\n") && query->find('\n') == query->size() - 1);
    }
    return 0;
}
