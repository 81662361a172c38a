// The WHOIS reader over every stored registry answer, each read as its bytes were stored, and
// over the texts registries send when they refuse: dates written out by hand from each answer's
// own line, refusals never read as "not found", and no date that was not in the answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "kit/base/json.h"
#include "kit/base/text.h"
#include "kit/expiry/expiry.h"
#include "kit/expiry/whois.h"
#include "support/temp_dir.h"

namespace {

namespace w = kit::expiry::whois;
using w::Outcome;

// The registry's answer in a stored file. Client transcripts hold IANA's answer first, then
// "# <server>" and that server's answer, and for a thin registry "# <registrar's server>" and
// the registrar's: `block` 0 is the first server after IANA, 1 the next.
bool marker(std::string_view line) {
    if (!line.starts_with("# ")) {
        return false;
    }
    const std::string_view host = line.substr(2);
    return host.find('.') != std::string_view::npos && std::ranges::all_of(host, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
           });
}

std::string answer_in(const std::string& stored, int block = 0) {
    std::vector<std::pair<std::size_t, std::size_t>> marks;  // line start, next line start
    for (std::size_t at = 0; at < stored.size();) {
        std::size_t end = stored.find('\n', at);
        end = end == std::string::npos ? stored.size() : end + 1;
        std::string_view line(stored.data() + at, end - at);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (marker(line)) {
            marks.emplace_back(at, end);
        }
        at = end;
    }
    if (marks.empty()) {
        return block == 0 ? stored : std::string{};
    }
    if (static_cast<std::size_t>(block) >= marks.size()) {
        return {};
    }
    const std::size_t from = marks[static_cast<std::size_t>(block)].second;
    const std::size_t to = static_cast<std::size_t>(block) + 1 < marks.size()
                               ? marks[static_cast<std::size_t>(block) + 1].first
                               : stored.size();
    return stored.substr(from, to - from);
}

struct Case {
    const char* file;
    const char* suffix;
    Outcome outcome;
    const char* expires = "";   // for Outcome::expires
    const char* referral = "";  // a registrar's server other than the registry's own
};

// clang-format off
const Case CORPUS[] = {
    {"ac/ac_registered_2019.txt", "ac", Outcome::expires, "2020-04-03T13:38:02Z", "whois.markmonitor.com"},
    {"ac/google.ac_2018.txt", "ac", Outcome::expires, "2018-04-03T13:38:02Z", "whois.markmonitor.com"},
    {"ag/ag_registered_2015.txt", "ag", Outcome::expires, "2015-01-05T14:06:59Z"},
    {"ag/google.com.ag_2018.txt", "com.ag", Outcome::expires, "2018-03-31T19:26:53Z"},
    {"ar/afip.gob.ar_2025.txt", "gob.ar", Outcome::expires, "2026-05-26T00:00:00Z"},
    {"ar/google.com.ar_2019.txt", "com.ar", Outcome::expires, "2020-07-08T00:00:00Z"},
    {"at/notfound_2018.txt", "at", Outcome::not_found},
    {"at/samsung.at_2024.txt", "at", Outcome::no_expiry},
    // Its "Registrar WHOIS Server" is the registry itself: nothing to follow.
    {"au/anz.com.au_2025.txt", "com.au", Outcome::no_expiry},
    {"au/google.com.au_2021.txt", "com.au", Outcome::no_expiry},
    {"be/blocked_2015.txt", "be", Outcome::refused},
    {"be/bpost.be_2025.txt", "be", Outcome::no_expiry},
    {"be/notfound_2018.txt", "be", Outcome::not_found},
    {"be/throttled_hourly_2015.txt", "be", Outcome::refused},
    // The older Afilias form "Expiration Date:12-Feb-2015 18:08:52 UTC" is not one the table
    // lists for .bz, .lc or .mn.
    {"bz/bz_registered_2015.txt", "bz", Outcome::no_date},
    {"bz/google.com.bz_2018.txt", "com.bz", Outcome::expires, "2018-03-05T00:00:00Z"},
    {"ch/ch_registered_2015.txt", "ch", Outcome::no_expiry},
    {"ch/google.ch_2022.txt", "ch", Outcome::no_expiry},
    {"cl/google.cl_2018.txt", "cl", Outcome::expires, "2018-11-20T14:48:02-04:00"},
    {"cl/google.cl_2025.txt", "cl", Outcome::expires, "2026-11-20T14:48:02-03:00"},
    {"cn/baidu.cn_2025.txt", "cn", Outcome::expires, "2029-03-17T12:48:36Z"},
    {"cn/cnnic.cn_2018.txt", "cn", Outcome::expires, "2018-03-10T19:06:34Z"},
    {"cn/ngtld.cn_2023.txt", "cn", Outcome::expires, "2024-05-17T15:50:04Z"},
    {"co/claro.com.co_2025.txt", "com.co", Outcome::expires, "2026-04-12T23:59:59Z", "whois.comlaude.com"},
    {"co/coca-cola.co_2025_chain.txt", "co", Outcome::expires, "2026-02-23T23:59:59Z", "whois.markmonitor.com"},
    {"de/google.de_2020.txt", "de", Outcome::no_expiry},
    {"de/notfound_2022.txt", "de", Outcome::not_found},
    {"de/sap.de_2025_transcript.txt", "de", Outcome::no_expiry},
    {"dk/folketinget.dk_2024.txt", "dk", Outcome::expires, "2024-06-30T00:00:00Z"},
    {"dk/notfound_2022.txt", "dk", Outcome::not_found},
    {"dk/politikken.dk_2024.txt", "dk", Outcome::expires, "2024-03-31T00:00:00Z"},
    {"ee/expired_2015.txt", "ee", Outcome::expires, "2015-11-29T00:00:00Z"},
    {"ee/google.ee_2021.txt", "ee", Outcome::expires, "2021-11-09T00:00:00Z"},
    {"ee/notfound_2022.txt", "ee", Outcome::not_found},
    {"es/bbva.es_2025_empty.txt", "es", Outcome::refused},
    {"es/es_registered_2013.txt", "es", Outcome::no_expiry},
    {"es/google.es_2019.txt", "es", Outcome::no_expiry},
    {"es/not_authorised_2018.txt", "es", Outcome::refused},
    {"eu/eurid.eu_2025.txt", "eu", Outcome::no_expiry},
    {"eu/google.eu_2021.txt", "eu", Outcome::no_expiry},
    {"eu/notfound_2022.txt", "eu", Outcome::not_found},
    {"gl/gl_registered_2015.txt", "gl", Outcome::expires, "2015-01-01T03:00:00Z"},
    {"gl/google.gl_2018.txt", "gl", Outcome::expires, "2018-01-01T03:00:00Z"},
    {"hk/expires_null_2015.txt", "hk", Outcome::no_date},
    {"hk/ibm.hk_2021.txt", "hk", Outcome::expires, "2020-04-03T00:00:00Z"},
    {"hk/notfound_2022.txt", "hk", Outcome::not_found},
    {"hu/google.hu_2018.txt", "hu", Outcome::no_expiry},
    {"hu/google.hu_2025.txt", "hu", Outcome::no_expiry},
    {"ie/google.ie_2021.txt", "ie", Outcome::expires, "2022-03-21T14:13:27Z"},
    {"ie/google.ie_2025.txt", "ie", Outcome::expires, "2026-03-21T14:13:27Z"},
    {"ie/ie_registered_2015.txt", "ie", Outcome::expires, "2015-03-21T00:00:00Z"},
    {"il/google.co.il_2025.txt", "co.il", Outcome::expires, "2026-06-05T00:00:00Z"},
    {"il/il_transfer_allowed_2015.txt", "il", Outcome::expires, "2011-08-21T00:00:00Z"},
    {"il/il_validity_na_2015.txt", "il", Outcome::no_date},
    {"io/google.io_2020.txt", "io", Outcome::expires, "2020-09-30T01:00:00Z", "whois.markmonitor.com"},
    {"io/io_registered_2019.txt", "io", Outcome::expires, "2020-05-28T22:09:44Z", "whois.name.com"},
    {"io/notfound_2020.txt", "io", Outcome::not_found},
    {"it/enel.it_2025.txt", "it", Outcome::expires, "2026-02-09T00:00:00Z"},
    {"it/notfound_2022.txt", "it", Outcome::not_found},
    {"it/poste.it_2025.txt", "it", Outcome::expires, "2026-07-22T00:00:00Z"},
    {"jp/google.co.jp_2023_attribute_type.txt", "co.jp", Outcome::expires, "2024-03-31T00:00:00+09:00"},
    {"jp/google.jp_2021_english.txt", "jp", Outcome::expires, "2018-05-31T00:00:00+09:00"},
    {"jp/meta.jp_2023_english.txt", "jp", Outcome::expires, "2024-07-31T00:00:00+09:00"},
    {"jp/nhk.or.jp_2025_attribute_type.txt", "or.jp", Outcome::expires, "2026-03-31T00:00:00+09:00"},
    {"jp/notfound_2022.txt", "jp", Outcome::not_found},
    {"kr/lg.co.kr_2025.txt", "co.kr", Outcome::expires, "2033-10-15T00:00:00Z"},
    {"kr/notfound_2022.txt", "kr", Outcome::not_found},
    {"lc/google.com.lc_2018.txt", "com.lc", Outcome::expires, "2018-02-12T17:55:01Z"},
    {"lc/lc_registered_2015.txt", "lc", Outcome::no_date},
    {"li/liechtenstein.li_2019.txt", "li", Outcome::no_expiry},
    {"li/liechtenstein.li_2025_refused.txt", "li", Outcome::refused},
    {"lt/google.lt_2018.txt", "lt", Outcome::expires, "2018-06-06T00:00:00Z"},
    {"lt/lt_registered_2015.txt", "lt", Outcome::no_date},
    {"lv/google.lv_2025.txt", "lv", Outcome::no_expiry},
    {"lv/notfound_2018.txt", "lv", Outcome::not_found},
    {"me/github.me_2021.txt", "me", Outcome::expires, "2020-08-05T17:04:24Z"},
    {"me/google.me_2018.txt", "me", Outcome::expires, "2018-06-13T17:17:40Z"},
    {"mn/google.mn_2018.txt", "mn", Outcome::expires, "2018-04-07T00:00:00Z"},
    {"mn/mn_registered_2015.txt", "mn", Outcome::no_date},
    {"mx/banamex.com.mx_2025.txt", "com.mx", Outcome::expires, "2026-03-15T00:00:00Z"},
    {"mx/gob.mx_2025.txt", "gob.mx", Outcome::expires, "2026-02-27T00:00:00Z"},
    {"my/my_registered_2015.txt", "my", Outcome::expires, "2014-05-13T00:00:00Z"},
    {"my/notfound_2015.txt", "my", Outcome::not_found},
    {"nz/google.co.nz_2018.txt", "co.nz", Outcome::no_expiry},
    {"nz/notfound_2018.txt", "co.nz", Outcome::not_found},
    {"nz/nz_registered_2015.txt", "nz", Outcome::no_expiry},
    {"nz/request_denied_2018.txt", "nz", Outcome::refused},
    {"pe/google.com.pe_2025.txt", "com.pe", Outcome::no_expiry},
    {"pe/notfound_2018.txt", "pe", Outcome::not_found},
    {"pr/google.com.pr_2018.txt", "com.pr", Outcome::expires, "2018-01-25T00:00:00Z"},
    {"pr/notfound_2018.txt", "pr", Outcome::not_found},
    {"pt/notfound_2015.txt", "pt", Outcome::not_found},
    {"pt/pt_registered_2015.txt", "pt", Outcome::expires, "2015-02-28T00:00:00Z"},
    {"ro/google.ro_2025.txt", "ro", Outcome::expires, "2026-09-15T00:00:00Z"},
    {"ro/notfound_2018.txt", "ro", Outcome::not_found},
    // 21:00Z is the registry's Moscow midnight: the same instant, in its zone.
    {"ru/mail.ru_2025.txt", "ru", Outcome::expires, "2026-10-01T00:00:00+03:00"},
    {"ru/notfound_2022.txt", "ru", Outcome::not_found},
    {"ru/ru_registered_2015.txt", "ru", Outcome::expires, "2015-03-05T00:00:00+03:00"},
    {"sc/google.sc_2018.txt", "sc", Outcome::expires, "2018-02-03T19:19:12Z"},
    {"sc/notfound_2018.txt", "sc", Outcome::not_found},
    {"se/ikea.se_2025.txt", "se", Outcome::expires, "2026-08-23T00:00:00Z"},
    {"se/notfound_2023.txt", "se", Outcome::not_found},
    {"sg/google.com.sg_2025.txt", "com.sg", Outcome::expires, "2026-07-04T16:00:00Z"},
    {"sg/notfound_2018.txt", "sg", Outcome::not_found},
    {"sh/git.sh_2021.txt", "sh", Outcome::expires, "2020-04-13T05:16:13Z"},
    {"sh/notfound_2022.txt", "sh", Outcome::not_found},
    {"sk/alza.sk_2024.txt", "sk", Outcome::expires, "2025-04-24T00:00:00Z"},
    {"sk/google.sk_2025.txt", "sk", Outcome::expires, "2026-07-24T00:00:00Z"},
    {"sk/notfound_2018.txt", "sk", Outcome::not_found},
    {"tr/google.com.tr_2019_win1252.txt", "com.tr", Outcome::expires, "2020-08-22T00:00:00Z"},
    {"tr/google.com.tr_2023.txt", "com.tr", Outcome::expires, "2024-08-22T00:00:00Z"},
    {"tr/google.com.tr_2025_empty.txt", "com.tr", Outcome::refused},
    {"tr/meta.com.tr_2023.txt", "com.tr", Outcome::expires, "2026-12-27T00:00:00Z"},
    {"vc/google.com.vc_2018.txt", "com.vc", Outcome::expires, "2018-07-12T18:39:27Z"},
    {"vc/notfound_2018.txt", "vc", Outcome::not_found},
    {"za/co.za_fax_empty_2018.txt", "co.za", Outcome::expires, "2017-12-31T22:00:00Z"},
    {"za/co.za_notfound_2018.txt", "co.za", Outcome::not_found},
    {"za/co.za_registered_2018.txt", "co.za", Outcome::expires, "2017-06-25T20:37:59Z"},
    {"za/co.za_throttled_2018.txt", "co.za", Outcome::refused},
};
// clang-format on

const char* name_of(Outcome o) {
    switch (o) {
        case Outcome::expires:
            return "expires";
        case Outcome::no_date:
            return "no_date";
        case Outcome::not_found:
            return "not_found";
        case Outcome::refused:
            return "refused";
        case Outcome::no_expiry:
            return "no_expiry";
    }
    return "?";
}

// What every reading must hold, whatever it read: a date only with "expires", and then one the
// registration clock reads as the same kind of instant it reads from RDAP.
void holds_its_promise(const w::Reading& r) {
    if (r.outcome == Outcome::expires) {
        ASSERT_TRUE(r.expires.has_value());
        EXPECT_TRUE(kit::expiry::read_instant(kit::Json(*r.expires)).has_value()) << *r.expires;
    } else {
        EXPECT_FALSE(r.expires.has_value()) << *r.expires;
    }
    if (r.outcome == Outcome::refused || r.outcome == Outcome::no_expiry) {
        EXPECT_FALSE(r.text.empty());
    }
    for (const char c : r.text + r.registrar + r.referral) {
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) << r.text;
    }
}

TEST(WhoisCorpus, EveryStoredAnswerReadsAsItsRegistryMeantIt) {
    for (const Case& row : CORPUS) {
        SCOPED_TRACE(row.file);
        const w::Reading r =
            w::read_whois(row.suffix, answer_in(test::corpus(std::string("whois/") + row.file)));
        EXPECT_STREQ(name_of(r.outcome), name_of(row.outcome)) << r.text;
        EXPECT_EQ(r.expires.value_or(""), row.expires);
        EXPECT_EQ(r.referral, row.referral);
        holds_its_promise(r);
        if (row.outcome == Outcome::no_expiry) {
            const std::string tld =
                std::string(row.suffix).substr(std::string(row.suffix).rfind('.') + 1);
            EXPECT_EQ(r.text, "The ." + tld +
                                  " registry does not publish expiry dates; enter the date from "
                                  "your registrar's invoice.");
        }
    }
}

// A file added to the corpus without a row here would go unread.
TEST(WhoisCorpus, TheTableCoversEveryFile) {
    std::set<std::string> listed;
    for (const Case& row : CORPUS) {
        listed.insert(row.file);
    }
    const std::filesystem::path root = std::filesystem::path(TIDEMARK_CORPUS) / "whois";
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().extension() == ".txt") {
            ++files;
            EXPECT_TRUE(listed.contains(entry.path().lexically_relative(root).generic_string()))
                << entry.path();
        }
    }
    EXPECT_EQ(files, listed.size());
}

TEST(WhoisCorpus, RefusalsKeepTheRegistrysWords) {
    const struct {
        const char* file;
        const char* suffix;
        const char* text;
    } rows[] = {
        {"be/blocked_2015.txt", "be", "-3: IP address blocked"},
        {"be/throttled_hourly_2015.txt", "be", "Maximum queries per hour reached (100)"},
        {"li/liechtenstein.li_2025_refused.txt", "li",
         "Requests of this client are not permitted. Please use https://www.nic.ch/whois/ for "
         "queries."},
        {"nz/request_denied_2018.txt", "nz", "query_status: 440 Request Denied"},
        {"za/co.za_throttled_2018.txt", "co.za", "Please go away for 13 Seconds"},
        {"es/not_authorised_2018.txt", "es",
         "The IP address used to perform the query is not authorised or has exceeded the "
         "established limit for"},
        {"es/bbva.es_2025_empty.txt", "es", "the registry sent an empty answer"},
        {"tr/google.com.tr_2025_empty.txt", "com.tr", "the registry sent an empty answer"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const w::Reading r =
            w::read_whois(row.suffix, answer_in(test::corpus(std::string("whois/") + row.file)));
        EXPECT_EQ(r.outcome, Outcome::refused);
        EXPECT_EQ(r.text, row.text);
    }
}

// The registrar's own answer, after the registry's in the .co transcripts.
TEST(WhoisCorpus, RegistrarAnswersGiveTheirOwnDate) {
    const std::string stored = test::corpus("whois/co/coca-cola.co_2025_chain.txt");
    const w::Reading registrar = w::read_registrar(answer_in(stored, 1));
    EXPECT_EQ(registrar.outcome, Outcome::expires);
    EXPECT_EQ(registrar.expires.value_or(""), "2026-02-23T00:00:00Z");
    EXPECT_EQ(registrar.registrar, "MarkMonitor, Inc.");
    // The registry's answer carries an empty registrar line: it is not the registrar's date.
    const w::Reading registry =
        w::read_registrar(answer_in(test::corpus("whois/io/io_registered_2019.txt")));
    EXPECT_EQ(registry.outcome, Outcome::no_date);
}

TEST(WhoisCorpus, RegistrarNamesComeFromTheirLines) {
    const struct {
        const char* file;
        const char* suffix;
        const char* registrar;
    } rows[] = {
        {"ac/ac_registered_2019.txt", "ac", "MarkMonitor Inc."},
        {"za/co.za_registered_2018.txt", "co.za", "MarkMonitor"},  // Sponsoring Registrar
        {"ru/mail.ru_2025.txt", "ru", "RU-CENTER-RU"},
        {"se/ikea.se_2025.txt", "se", "CSC Corp Domains"},
        {"jp/meta.jp_2023_english.txt", "jp", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        EXPECT_EQ(
            w::read_whois(row.suffix, answer_in(test::corpus(std::string("whois/") + row.file)))
                .registrar,
            row.registrar);
    }
}

// Texts from other registries' trackers and older answers, one line each inside an ordinary
// answer: each is a refusal, never "not found" or a missing date.
TEST(WhoisRefusals, LimitTextsAreNotAnswers) {
    const char* texts[] = {
        "% Error: 55000000002 Connection refused; access control limit reached.",
        "-1: Still in grace period, wait 7777777 seconds",
        "% Excessive querying, grace period of 2 seconds",
        "# Too many connections.",
        "Looup quota exceeded.",
        "Service temporarily unavailable.",
        "Rate limit exceeded. Try again after: 24h0m0s",
        "WHOIS LIMIT EXCEEDED - SEE WWW.PIR.ORG/WHOIS FOR DETAILS",
        "BLACKLISTED: You have exceeded the query limit for your network or IP address and have "
        "been blacklisted.",
        "Your connection limit exceeded. Please slow down and try again later.",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // With a not-found line beside it, as CZ.NIC's was misread: the refusal wins.
        const std::string answer =
            std::string("% Terms of use\r\n\r\n") + text + "\r\nNOT FOUND\r\n";
        for (const char* suffix : {"de", "it", "io", "pe", "example"}) {
            const w::Reading r = w::read_whois(suffix, answer);
            EXPECT_EQ(r.outcome, Outcome::refused) << suffix;
            EXPECT_FALSE(r.expires.has_value());
        }
    }
    // Words about limits in a registry's terms are not a refusal.
    const w::Reading terms = w::read_whois("sk",
                                           "% Access to the whois service is rate limited.\n"
                                           "Valid Until:                  2025-04-24\n");
    EXPECT_EQ(terms.outcome, Outcome::expires);
}

TEST(WhoisRefusals, TheTextShownIsCleanAndShort) {
    const std::string answer =
        "\x1b[2J\x1b]0;owned\x07Rate limit exceeded \x9b" + std::string(500, 'x') + "\r\n";
    const w::Reading r = w::read_whois("io", answer);
    ASSERT_EQ(r.outcome, Outcome::refused);
    EXPECT_EQ(r.text.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.text.find('\x07'), std::string::npos);
    // Controls part the words as a blank; the rest of an escape is harmless text.
    EXPECT_TRUE(r.text.starts_with("[2J ]0;owned Rate limit exceeded ")) << r.text;
    EXPECT_EQ(kit::count(r.text), w::REFUSAL_CHARS);
    for (const char* blank : {"", "\r\n", " \t\r\n\r\n"}) {
        EXPECT_EQ(w::read_whois("io", blank).outcome, Outcome::refused);
    }
}

// Values at and beyond each edge of a listed form: a date that is not on the calendar, or not
// wholly in the form, is no date.
TEST(WhoisDates, OnlyRealDatesInAListedForm) {
    const struct {
        const char* suffix;
        const char* line;
        const char* expires;  // empty: no date
    } rows[] = {
        {"io", "Registry Expiry Date: 2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
        {"io", "Registry Expiry Date: 2023-02-29T00:00:00Z", ""},
        {"io", "Registry Expiry Date: 2026-13-01T00:00:00Z", ""},
        {"io", "Registry Expiry Date: 2026-12-31T23:59:59Z", "2026-12-31T23:59:59Z"},
        {"io", "Registry Expiry Date: 2026-12-31T24:00:00Z", ""},
        {"io", "Registry Expiry Date: 2026-12-31T23:60:00Z", ""},
        {"io", "Registry Expiry Date: 2026-12-31T23:59:59.999Z", "2026-12-31T23:59:59Z"},
        {"io", "Registry Expiry Date: 2026-12-31T10:00:00+0530", "2026-12-31T10:00:00+05:30"},
        {"io", "Registry Expiry Date: 2026-12-31T10:00:00+15:00", ""},
        {"io", "Registry Expiry Date: 2026-12-31T10:00:00Z (renewing)", ""},
        {"io", "Registry Expiry Date: 0000-00-00T00:00:00Z", ""},
        {"io", "Registry Expiry Date: Invalid Date", ""},
        {"io", "Registry Expiry Date: 2026-12-31", "2026-12-31T00:00:00Z"},
        // Japan time throughout, and an instant with a zone shown in Japan's offset.
        {"jp", "[Expires on]                    2026/03/31", "2026-03-31T00:00:00+09:00"},
        {"jp", "[Expires on]                    2026/02/30", ""},
        {"jp", "[State]                         Connected (2026/03/31)",
         "2026-03-31T00:00:00+09:00"},
        {"jp", "[State]                         Active", ""},
        {"ru", "paid-till:     2026-09-30T21:00:00Z", "2026-10-01T00:00:00+03:00"},
        {"ru", "paid-till:     2026.09.30", "2026-09-30T00:00:00+03:00"},
        {"ru", "paid-till:     2026.9.30", ""},
        // Santiago's offset changes with the season: without CLT or CLST there is no instant.
        {"cl", "Expiration date: 2026-11-20 14:48:02", ""},
        {"cl", "Expiration date: 2026-11-20 14:48:02 CLST", "2026-11-20T14:48:02-03:00"},
        {"kr", "Expiration Date             : 2033. 10. 15.", "2033-10-15T00:00:00Z"},
        {"kr", "Expiration Date             : 2033. 10. 15", ""},
        {"tr", "Expires on..............: 2024-Feb-29.", "2024-02-29T00:00:00Z"},
        {"tr", "Expires on..............: 2023-Feb-29.", ""},
        {"tr", "Expires on..............: 2024-Foo-20.", ""},
        {"hk", "Expiry Date: 31-12-2026 ", "2026-12-31T00:00:00Z"},
        {"hk", "Expiry Date: 12-31-2026", ""},  // month first is not the registry's order
        {"pt", "Expiration Date: 28/02/2026 10:11:12", "2026-02-28T10:11:12Z"},
        {"ie", "renewal:      5-May-2015", "2015-05-05T00:00:00Z"},
        {"ag", "Expiration Date:05-Jan-2015 14:06:59 UTC", "2015-01-05T14:06:59Z"},
        {"my", "d [Record Expired]              31-APR-2014", ""},
        // A form listed for another registry is not read.
        {"dk", "Expires:              30/06/2024", ""},
        {"it", "Registry Expiry Date: 2026-02-09T00:00:00Z", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.suffix) + ": " + row.line);
        const w::Reading r =
            w::read_whois(row.suffix, std::string("Domain: x\r\n") + row.line + "\r\n");
        EXPECT_EQ(r.expires.value_or(""), row.expires);
        EXPECT_EQ(r.outcome, *row.expires ? Outcome::expires : Outcome::no_date);
        holds_its_promise(r);
    }
}

TEST(WhoisDecoding, LinesThatAreNotUtf8AreLatin1) {
    // One UTF-8 line, one Latin-1 line and one with Windows-1252's euro sign, in one answer.
    const std::string answer = "Registrar: Citt\xc3\xa0 SRL\nowner: Fern\xe1ndez\nnote: 5 \x80\n";
    EXPECT_EQ(w::decoded(answer),
              "Registrar: Citt\u00e0 SRL\nowner: Fern\u00e1ndez\nnote: 5 \u20ac\n");
    EXPECT_EQ(w::read_whois("it", answer).registrar, "Citt\u00e0 SRL");
    const std::string stored = test::corpus("whois/tr/google.com.tr_2019_win1252.txt");
    EXPECT_FALSE(kit::valid_utf8(stored));
    EXPECT_TRUE(kit::valid_utf8(w::decoded(stored)));
}

TEST(WhoisDecoding, NothingPastTheCapIsRead) {
    const std::string line = "Registry Expiry Date: 2026-01-01T00:00:00Z\n";
    std::string filler(w::MAX_ANSWER - line.size(), 'x');
    filler.back() = '\n';
    EXPECT_EQ(w::read_whois("io", filler + line).outcome, Outcome::expires);
    filler.insert(0, "x");
    EXPECT_EQ(w::read_whois("io", filler + line).outcome, Outcome::no_date);
    EXPECT_EQ(w::decoded(std::string(w::MAX_ANSWER * 2, 'a')), "");
}

TEST(WhoisTable, EveryTldHasARowWithItsSource) {
    const std::set<std::string> no_expiry{"de", "eu", "ch", "li", "au", "be",
                                          "at", "nz", "hu", "lv", "pe", "es"};
    const std::set<std::string> no_service{"gr", "vn"};
    const char* all[] = {"de", "eu", "jp", "cn", "ru", "io", "co", "ch", "it", "es",
                         "se", "au", "be", "at", "dk", "nz", "mx", "kr", "li", "me",
                         "ac", "sh", "ag", "bz", "lc", "mn", "pr", "sc", "vc", "gl",
                         "ie", "pt", "gr", "hu", "ro", "sk", "lt", "lv", "ee", "il",
                         "tr", "za", "sg", "hk", "my", "vn", "ar", "cl", "pe"};
    for (const char* tld : all) {
        SCOPED_TRACE(tld);
        const w::Row* row = w::row_for(tld);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->suffix, tld);
        EXPECT_FALSE(row->source.empty());
        EXPECT_TRUE(kit::expiry::read_instant(kit::Json(std::string(row->confirmed))));
        const w::Publishes expected = no_service.contains(tld)  ? w::Publishes::no_service
                                      : no_expiry.contains(tld) ? w::Publishes::no
                                                                : w::Publishes::yes;
        EXPECT_EQ(row->publishes, expected);
        EXPECT_EQ(row->server.empty(), expected == w::Publishes::no_service);
        EXPECT_EQ(row->expiry.empty(), expected != w::Publishes::yes);
    }
    EXPECT_EQ(w::row_for("GOOGLE.CO.ZA")->server, "whois.registry.net.za");
    EXPECT_EQ(w::row_for("example.za")->server, "whois.nic.za");
    EXPECT_EQ(w::row_for("nhk.or.jp")->suffix, "jp");
    EXPECT_EQ(w::row_for("example.com"), nullptr);
}

TEST(WhoisTable, RegistriesWithoutAServiceSayWhereTheDateComesFrom) {
    for (const char* tld : {"gr", "vn"}) {
        const w::Reading r = w::read_whois(tld, "Registry Expiry Date: 2026-01-01T00:00:00Z\n");
        EXPECT_EQ(r.outcome, Outcome::no_expiry);
        EXPECT_FALSE(r.expires.has_value());
        EXPECT_EQ(r.text, std::string("The .") + tld +
                              " registry offers no RDAP or WHOIS service; enter the date from your "
                              "registrar's invoice.");
    }
}

TEST(WhoisQuery, EachRegistryGetsItsForm) {
    const struct {
        const char* suffix;
        const char* domain;
        const char* bytes;
    } rows[] = {
        {"de", "sap.de", "-T dn,ace sap.de\r\n"},
        {"jp", "google.co.jp", "google.co.jp/e\r\n"},
        {"co.jp", "google.co.jp", "google.co.jp/e\r\n"},
        {"dk", "folketinget.dk", "--charset=utf-8 folketinget.dk\r\n"},
        {"it", "enel.it", "enel.it\r\n"},
        {"example", "a.example", "a.example\r\n"},  // a TLD found through whois.iana.org
        {"xn--p1ai", "xn--80ak6aa92e.xn--p1ai", "xn--80ak6aa92e.xn--p1ai\r\n"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(w::query_for(row.suffix, row.domain).value_or("none"), row.bytes) << row.domain;
    }
    // Nothing that would end the query early or smuggle a second one.
    for (const char* bad : {"", "a.de\r\nb.de", "a.de b.de", "a.de\t", "b\xc3\xbc.de", "a.de/e"}) {
        EXPECT_FALSE(w::query_for("de", bad).has_value()) << bad;
    }
}

TEST(WhoisRefer, IanasAnswerNamesTheServer) {
    EXPECT_EQ(w::read_refer(test::corpus("whois/ar/afip.gob.ar_2025.txt")).value_or(""),
              "whois.nic.ar");
    EXPECT_EQ(w::read_refer("% IANA WHOIS server\r\n\r\nrefer:        WHOIS.NIC.EXAMPLE\r\n"
                            "whois:        other.example\r\n")
                  .value_or(""),
              "whois.nic.example");
    for (const char* none : {"% IANA WHOIS server\ndomain: BZ\nwhois:\n", "refer:\n",
                             "refer: evil host\n", "refer: \x1b[2Jx.example\n", ""}) {
        EXPECT_FALSE(w::read_refer(none).has_value()) << none;
    }
}

}  // namespace
