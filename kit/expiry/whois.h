#pragma once
// Reading what WHOIS servers (RFC 3912, port 43) send, for registries that have no RDAP service:
// the built-in table of servers, query forms and expiry lines, the bytes of a query, and the
// reading of an answer into an expiry, a refusal, "not found" or "no date".
//
// Everything here is pure: no socket is opened. The client that asks the servers takes its
// addresses, port and limits from WhoisSettings, whose defaults are the product's, so tests point
// it at loopback.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kit::expiry::whois {

// The most of one answer that is read; the rest is not.
inline constexpr std::size_t MAX_ANSWER = std::size_t{64} * 1024;

// Where and how the client talks to WHOIS servers. The defaults are the product's.
struct WhoisSettings {
    std::chrono::milliseconds timeout{10000};  // a whole query, connect to close
    std::size_t max_bytes = MAX_ANSWER;        // of one answer
    std::chrono::milliseconds pause{2000};     // between two queries to one server
    std::string iana_server = "whois.iana.org";
    int port = 43;
    std::map<std::string, std::string> servers;  // suffix -> host, over the built-in table
};

// How much of a registry's refusal text is kept.
inline constexpr std::size_t REFUSAL_CHARS = 200;

// How a registry writes its expiry date.
enum class DateForm {
    ymd,          // 2026-03-31, 2026-03-31 12:48:36, 2026-03-31T23:59:59.0Z, ...+0000, ... CLST
    ymd_slash,    // 2026/03/31
    ymd_dots,     // 2015.03.05
    ymd_spaced,   // 2033. 10. 15.
    dmy_dash,     // 05-06-2026
    dmy_slash,    // 28/02/2015, 28/02/2015 10:00:00
    y_mon_d_dot,  // 2020-Aug-22.
    d_mon_y,      // 05-Jan-2015 14:06:59 UTC, 13-MAY-2014
    d_month_y,    // 21-March-2015
    connected,    // Connected (2026/03/31): .jp attribute-type names
};

// The zone a registry's dates are in when the answer names none.
enum class Zone {
    utc,
    japan,     // +09:00, and every instant is shown in it
    moscow,    // +03:00, likewise (the registry writes Moscow midnight as 21:00Z)
    santiago,  // CLT/CLST, as the answer says; no zone named: no date
};

enum class Publishes {
    yes,
    no,          // registered answers carry no expiry
    no_service,  // no RDAP or WHOIS service at all
};

struct ExpiryLine {
    std::string_view label;  // as the line starts, without its colon
    DateForm form;
};

// One row of the built-in table, for a TLD or a public suffix under one (co.za).
struct Row {
    std::string_view suffix;
    std::string_view server;  // empty: none
    std::string_view query;   // "{}" stands for the domain
    std::span<const ExpiryLine> expiry;
    Zone zone;
    Publishes publishes;
    std::string_view encoding;
    std::string_view source;     // the evidence the row rests on
    std::string_view confirmed;  // the date of the newest answer or record that shows it
};

// Every row of the built-in table.
std::span<const Row> table();

// The row for a domain or a suffix: the longest suffix of `name` the table holds, or none.
const Row* row_for(std::string_view name);

// The bytes to send for `domain` to the server of `suffix`'s row (a plain query for a suffix the
// table lacks), ending CRLF; none for a domain that holds a byte no query may carry (a control,
// a space, anything beyond ASCII: the caller sends the ASCII form of a name).
std::optional<std::string> query_for(std::string_view suffix, std::string_view domain);

enum class Outcome {
    expires,    // registered, with a date read from the answer
    no_date,    // registered, and no date in a form the table lists
    not_found,  // the registry has no record of the domain
    refused,    // the registry refused or throttled the query
    no_expiry,  // the registry publishes no expiry (or has no service)
};

struct Reading {
    Outcome outcome = Outcome::no_date;
    // An ISO 8601 instant with the registry's offset, for Outcome::expires only.
    std::optional<std::string> expires;
    std::string registrar;
    // The registrar's WHOIS server the answer names, to ask only when the registry gave no date.
    std::string referral;
    // For refused: the registry's text (printable, cut short); for no_expiry: the sentence to show.
    std::string text;
};

inline constexpr std::string_view NO_DATE = "no date Tidemark can read";

// The answer of `suffix`'s registry, read. At most MAX_ANSWER bytes are read; each line is UTF-8
// or else Latin-1 (with Windows-1252's letters in 0x80-0x9F).
Reading read_whois(std::string_view suffix, std::string_view bytes);

// A registrar's answer, followed from a referral: its "Registrar Registration Expiration Date".
Reading read_registrar(std::string_view bytes);

// The server the `refer:` line of a whois.iana.org answer names, in lower case; none when the
// answer has none or it is no host name.
std::optional<std::string> read_refer(std::string_view bytes);

// The sentence the clock shows for a TLD whose registry publishes no expiry, or has no service.
std::string no_expiry_sentence(std::string_view tld, Publishes publishes);

// The text of an answer as lines of UTF-8: the whole lines within its first MAX_ANSWER bytes.
std::string decoded(std::string_view bytes);

}  // namespace kit::expiry::whois
