// The built-in table of RDAP services for TLDs that IANA's bootstrap file does not list, kept as
// data: each row names its evidence and the date it was last confirmed. The sources: the
// "supplemental ccTLD RDAP" list of case/iana-data (SUPP) and the override list of
// meeb/whoisit (WIO), with the commit that last changed each row.

#include <array>

#include "kit/expiry/registration.h"
#include "kit/settings.h"

namespace kit::expiry {
namespace {

// Identity Digital serves these ccTLDs at one URL; the bare host answers 404.
constexpr std::string_view IDENTITY_DIGITAL = "https://rdap.identitydigital.services/rdap/";
constexpr std::string_view IDENTITY_DIGITAL_SOURCE =
    "WIO d33246d5c5f8 (meeb/whoisit#25), path /rdap/ from 1bd0706acbba (meeb/whoisit#29); SUPP";

constexpr std::array ROWS{
    RdapRow{"ac", IDENTITY_DIGITAL, IDENTITY_DIGITAL_SOURCE, "2024-04-30"},
    RdapRow{"ag", IDENTITY_DIGITAL, IDENTITY_DIGITAL_SOURCE, "2024-04-30"},
    RdapRow{"bz", IDENTITY_DIGITAL, IDENTITY_DIGITAL_SOURCE, "2024-04-30"},
    RdapRow{"ch", "https://rdap.nic.ch/", "WIO 787392ad066c; SUPP (nic.ch/whois/rdap)",
            "2022-01-15"},
    RdapRow{"co", "https://rdap.registry.co/co/",
            "WIO 638a16487de2 (moved from rdap.nic.co); SUPP (CentralNic)", "2025-11-10"},
    RdapRow{"de", "https://rdap.denic.de/", "WIO 3d30343fb78d; SUPP (denic.de rdap-master)",
            "2021-11-30"},
    RdapRow{"gl", "https://rdap.centralnic.com/gl/", "WIO f1707a170505, d75aa922b8a6; SUPP",
            "2025-11-12"},
    RdapRow{"io", IDENTITY_DIGITAL, IDENTITY_DIGITAL_SOURCE, "2024-04-30"},
    RdapRow{"lc", IDENTITY_DIGITAL, IDENTITY_DIGITAL_SOURCE, "2024-04-30"},
    RdapRow{"li", "https://rdap.nic.li/", "WIO 1dd121fcb9cf (meeb/whoisit#21); SUPP", "2023-08-21"},
    RdapRow{"me", IDENTITY_DIGITAL, IDENTITY_DIGITAL_SOURCE, "2024-04-30"},
    RdapRow{"mn", IDENTITY_DIGITAL, IDENTITY_DIGITAL_SOURCE, "2024-04-30"},
    RdapRow{"my", "https://rdap.mynic.my/rdap/", "SUPP (Tucows Registry); WIO ac08a1dee11d",
            "2026-01-05"},
    RdapRow{"pr", IDENTITY_DIGITAL, IDENTITY_DIGITAL_SOURCE, "2024-04-30"},
    RdapRow{"sc", IDENTITY_DIGITAL, IDENTITY_DIGITAL_SOURCE, "2024-04-30"},
    RdapRow{"sh", IDENTITY_DIGITAL, IDENTITY_DIGITAL_SOURCE, "2024-04-30"},
    RdapRow{"us", settings::US_RDAP, "SUPP; WIO c82d54eda606", "2025-12-07"},
    RdapRow{"vc", IDENTITY_DIGITAL, IDENTITY_DIGITAL_SOURCE, "2024-04-30"},
};

}  // namespace

std::span<const RdapRow> rdap_table() {
    return ROWS;
}

}  // namespace kit::expiry
