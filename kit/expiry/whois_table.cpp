// The built-in WHOIS table: for each TLD without an RDAP service that gives an expiry, the server
// to ask on port 43, what to send, the lines its expiry is written on, and the zone of its dates.
//
// Sources, named in each row:
//   IANA-db   IANA's root-zone pages (WHOIS Server field), as mirrored on 2026-01-31 and 2026-08-05
//   DEB       the Debian whois client 5.6.6 (2026-02-16): tld_serv_list, servers_charset_list and
//             its query rewriting
//   corpus    the stored registry answers in tests/corpus/whois (SOURCES.md names each one)
// "confirmed" is the date of the newest stored answer (or record) that shows the row's form.

#include <algorithm>
#include <array>

#include "kit/base/text.h"
#include "kit/expiry/whois.h"

namespace kit::expiry::whois {
namespace {

using enum DateForm;

// The thick format the ICANN-style registries (Identity Digital, CentralNic, ...) write.
constexpr std::array ICANN{ExpiryLine{"Registry Expiry Date", ymd}};

constexpr std::array JP{
    ExpiryLine{"[Expires on]", ymd_slash},
    ExpiryLine{"[有効期限]", ymd_slash},
    // Attribute-type names (co.jp, or.jp, ...) carry their date in the state line only.
    ExpiryLine{"[State]", connected},
    ExpiryLine{"[状態]", connected},
};
constexpr std::array CN{ExpiryLine{"Expiration Time", ymd}, ExpiryLine{"Expiration Date", ymd}};
constexpr std::array RU{ExpiryLine{"paid-till", ymd}, ExpiryLine{"paid-till", ymd_dots}};
constexpr std::array AG{ExpiryLine{"Registry Expiry Date", ymd},
                        ExpiryLine{"Expiration Date", d_mon_y}};
constexpr std::array IT{ExpiryLine{"Expire Date", ymd}};
constexpr std::array SE{ExpiryLine{"expires", ymd}};
constexpr std::array EXPIRES{ExpiryLine{"Expires", ymd}};  // dk, lt
constexpr std::array MX{ExpiryLine{"Expiration Date", ymd}};
constexpr std::array KR{ExpiryLine{"Expiration Date", ymd_spaced},
                        ExpiryLine{"사용 종료일", ymd_spaced}};
constexpr std::array EXPIRES_ON{ExpiryLine{"Expires On", ymd}};  // pr, ro
constexpr std::array IE{ExpiryLine{"Registry Expiry Date", ymd}, ExpiryLine{"renewal", d_month_y}};
constexpr std::array PT{ExpiryLine{"Expiration Date", dmy_slash},
                        ExpiryLine{"Data de expiração / Expiration Date (dd/mm/yyyy)", dmy_slash}};
constexpr std::array SK{ExpiryLine{"Valid Until", ymd}};
constexpr std::array EXPIRE{ExpiryLine{"expire", ymd}};  // ee, ar
constexpr std::array IL{ExpiryLine{"validity", dmy_dash}};
constexpr std::array TR{ExpiryLine{"Expires on", y_mon_d_dot}};
constexpr std::array SG{ExpiryLine{"Registry Expiry Date", ymd},
                        ExpiryLine{"Expiration Date", d_mon_y}};
constexpr std::array HK{ExpiryLine{"Expiry Date", dmy_dash}};
constexpr std::array MY{ExpiryLine{"[Record Expired]", d_mon_y}};
constexpr std::array CL{ExpiryLine{"Expiration date", ymd},
                        ExpiryLine{"Fecha de expiración (Expiration date)", ymd}};

constexpr std::span<const ExpiryLine> NONE{};

constexpr std::string_view PLAIN = "{}";

using enum Zone;
using enum Publishes;

// clang-format off
constexpr std::array ROWS{
    Row{"ac", "whois.nic.ac", PLAIN, ICANN, utc, yes, "ASCII", "IANA-db; corpus ac", "2019-06-25"},
    Row{"ag", "whois.nic.ag", PLAIN, AG, utc, yes, "ASCII", "IANA-db; corpus ag (2015 Afilias form)", "2018-04-29"},
    Row{"ar", "whois.nic.ar", PLAIN, EXPIRE, utc, yes, "UTF-8", "IANA-db; corpus ar", "2025-12-07"},
    Row{"at", "whois.nic.at", PLAIN, NONE, utc, no, "ASCII", "IANA-db; corpus at (changed: only)", "2024-03-07"},
    Row{"au", "whois.auda.org.au", PLAIN, NONE, utc, no, "ASCII", "IANA-db; corpus au; auDA redacts the RDAP expiry", "2025-12-07"},
    Row{"be", "whois.dns.be", PLAIN, NONE, utc, no, "ASCII", "IANA-db; corpus be (Registered: only)", "2025-12-07"},
    Row{"bz", "whois.identitydigital.services", PLAIN, ICANN, utc, yes, "ASCII", "DEB (IANA-db has none); corpus bz", "2018-04-29"},
    Row{"ch", "whois.nic.ch", PLAIN, NONE, utc, no, "UTF-8", "IANA-db; DEB charset; corpus ch (first registration date only)", "2022-06-05"},
    Row{"cl", "whois.nic.cl", PLAIN, CL, santiago, yes, "UTF-8, Latin-1 reported", "IANA-db; corpus cl (CLT/CLST)", "2025-12-07"},
    Row{"cn", "whois.cnnic.cn", PLAIN, CN, utc, yes, "UTF-8", "IANA-db; corpus cn (no zone given)", "2025-12-07"},
    Row{"co", "whois.registry.co", PLAIN, ICANN, utc, yes, "ASCII", "IANA-db; DEB since 2025-10-12; corpus co", "2025-12-07"},
    Row{"co.za", "whois.registry.net.za", PLAIN, ICANN, utc, yes, "ASCII", "DEB; corpus za (coza-whois.registry.net.za)", "2018-03-26"},
    Row{"de", "whois.denic.de", "-T dn,ace {}", NONE, utc, no, "UTF-8", "IANA-db; DEB query form; corpus de (Changed: only)", "2025-12-07"},
    Row{"dk", "whois.punktum.dk", "--charset=utf-8 {}", EXPIRES, utc, yes, "UTF-8 when asked", "IANA-db; DEB since 2023-10-08 and its charset flag; corpus dk", "2024-01-23"},
    Row{"ee", "whois.tld.ee", PLAIN, EXPIRE, utc, yes, "UTF-8", "IANA-db; corpus ee", "2021-10-02"},
    Row{"es", "whois.nic.es", PLAIN, NONE, utc, no, "UTF-8", "IANA-db; corpus es (authorised IPs only; the 2019 authorised answer has no date)", "2025-12-07"},
    Row{"eu", "whois.eu", PLAIN, NONE, utc, no, "UTF-8", "IANA-db; corpus eu (no dates at all)", "2025-10-10"},
    Row{"gl", "whois.nic.gl", PLAIN, ICANN, utc, yes, "ASCII", "IANA-db; corpus gl", "2018-04-29"},
    Row{"gr", "", PLAIN, NONE, utc, no_service, "", "DEB (web only); IANA-db gives no WHOIS server", "2026-08-05"},
    Row{"hk", "whois.hkirc.hk", PLAIN, HK, utc, yes, "UTF-8", "IANA-db; corpus hk (Expiry Date can be null)", "2021-10-02"},
    Row{"hu", "whois.nic.hu", PLAIN, NONE, utc, no, "ISO-8859-1 (DEB)", "IANA-db; DEB charset; corpus hu (record created: only)", "2025-12-07"},
    Row{"ie", "whois.weare.ie", PLAIN, IE, utc, yes, "ASCII", "IANA-db; corpus ie (renewal: before 2016)", "2025-12-07"},
    Row{"il", "whois.isoc.org.il", PLAIN, IL, utc, yes, "ASCII", "IANA-db; corpus il (validity may be N/A)", "2025-10-13"},
    Row{"io", "whois.nic.io", PLAIN, ICANN, utc, yes, "ASCII", "IANA-db; corpus io", "2020-08-07"},
    Row{"it", "whois.nic.it", PLAIN, IT, utc, yes, "UTF-8", "IANA-db; corpus it", "2025-12-07"},
    Row{"jp", "whois.jprs.jp", "{}/e", JP, japan, yes, "UTF-8", "IANA-db; DEB adds /e for English and reads UTF-8; corpus jp", "2025-12-07"},
    Row{"kr", "whois.kr", PLAIN, KR, utc, yes, "UTF-8", "IANA-db; corpus kr (Korean and English blocks)", "2025-12-07"},
    Row{"lc", "whois.identitydigital.services", PLAIN, ICANN, utc, yes, "ASCII", "DEB (IANA-db has none); corpus lc", "2018-04-29"},
    Row{"li", "whois.nic.li", PLAIN, NONE, utc, no, "UTF-8", "IANA-db; DEB charset; corpus li", "2025-12-07"},
    Row{"lt", "whois.domreg.lt", PLAIN, EXPIRES, utc, yes, "ASCII", "IANA-db; corpus lt (one answer with the line)", "2018-04-29"},
    Row{"lv", "whois.nic.lv", PLAIN, NONE, utc, no, "ASCII", "IANA-db; corpus lv", "2025-12-07"},
    Row{"me", "whois.nic.me", PLAIN, ICANN, utc, yes, "ASCII", "IANA-db; DEB; corpus me", "2021-10-02"},
    Row{"mn", "whois.nic.mn", PLAIN, ICANN, utc, yes, "ASCII", "IANA-db; corpus mn", "2018-04-29"},
    Row{"mx", "whois.mx", PLAIN, MX, utc, yes, "ASCII", "IANA-db; DEB; corpus mx", "2025-12-07"},
    Row{"my", "whois.mynic.my", PLAIN, MY, utc, yes, "ASCII", "IANA-db; corpus my (one answer, 2015)", "2015-12-25"},
    Row{"nz", "whois.irs.net.nz", PLAIN, NONE, utc, no, "ASCII", "IANA-db; DEB since 2022-11-17; corpus nz (no billed-until line since 2017)", "2018-12-10"},
    Row{"pe", "kero.yachay.pe", PLAIN, NONE, utc, no, "ASCII", "IANA-db; corpus pe", "2025-12-07"},
    Row{"pr", "whois.nic.pr", PLAIN, EXPIRES_ON, utc, yes, "ASCII", "DEB (IANA-db's whois.afilias-srs.net lapsed); corpus pr", "2018-04-29"},
    Row{"pt", "whois.dns.pt", PLAIN, PT, utc, yes, "UTF-8 (DEB); Latin-1 reported", "IANA-db; corpus pt", "2015-11-30"},
    Row{"ro", "whois.rotld.ro", PLAIN, EXPIRES_ON, utc, yes, "ASCII", "IANA-db; corpus ro", "2025-12-07"},
    Row{"ru", "whois.tcinet.ru", PLAIN, RU, moscow, yes, "UTF-8", "IANA-db; corpus ru (21:00Z is Moscow midnight)", "2025-12-07"},
    Row{"sc", "whois.nic.sc", PLAIN, ICANN, utc, yes, "ASCII", "IANA-db; corpus sc", "2018-04-29"},
    Row{"se", "whois.iis.se", PLAIN, SE, utc, yes, "UTF-8", "IANA-db; corpus se", "2025-12-07"},
    Row{"sg", "whois.sgnic.sg", PLAIN, SG, utc, yes, "ASCII", "IANA-db; corpus sg", "2025-12-07"},
    Row{"sh", "whois.nic.sh", PLAIN, ICANN, utc, yes, "ASCII", "IANA-db; corpus sh", "2021-10-02"},
    Row{"sk", "whois.sk-nic.sk", PLAIN, SK, utc, yes, "UTF-8", "IANA-db; corpus sk", "2025-12-07"},
    Row{"tr", "whois.trabis.gov.tr", PLAIN, TR, utc, yes, "UTF-8; one answer Windows-1252", "IANA-db; DEB since 2023-02-28; corpus tr", "2023-09-09"},
    Row{"vc", "whois.identitydigital.services", PLAIN, ICANN, utc, yes, "ASCII", "IANA-db; DEB; corpus vc", "2018-04-29"},
    Row{"vn", "", PLAIN, NONE, utc, no_service, "", "DEB (web only); IANA-db gives no WHOIS server", "2026-08-05"},
    Row{"za", "whois.nic.za", PLAIN, ICANN, utc, yes, "ASCII", "DEB (since 2025-05-04; IANA-db has none); format as co.za", "2018-03-26"},
};
// clang-format on

constexpr bool sorted_and_unique() {
    for (std::size_t i = 1; i < ROWS.size(); ++i) {
        if (!(ROWS[i - 1].suffix < ROWS[i].suffix)) {
            return false;
        }
    }
    return true;
}
static_assert(sorted_and_unique(), "keep the rows in order, one per suffix");

}  // namespace

std::span<const Row> table() {
    return ROWS;
}

const Row* row_for(std::string_view asked) {
    const std::string lowered = lower(asked);
    const std::string_view name = lowered;
    // Longest suffix first: co.za before za.
    for (std::size_t at = 0; at != std::string_view::npos;) {
        const std::string_view suffix = name.substr(at);
        const auto it =
            std::lower_bound(ROWS.begin(), ROWS.end(), suffix,
                             [](const Row& r, std::string_view s) { return r.suffix < s; });
        if (it != ROWS.end() && it->suffix == suffix) {
            return &*it;
        }
        const std::size_t dot = name.find('.', at);
        at = dot == std::string_view::npos ? dot : dot + 1;
    }
    return nullptr;
}

}  // namespace kit::expiry::whois
