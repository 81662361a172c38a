// The clear-text half of a STARTTLS connection: each protocol's greeting, its request to start
// TLS and the server's consent, read under one cap, one time-out per read and the connection's
// deadline.

#include "kit/net/starttls.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/base/text.h"
#include "kit/net/host.h"

namespace kit::net {
namespace {

using Steady = std::chrono::steady_clock;

inline constexpr std::string_view NOT_OFFERED = "the server does not offer STARTTLS";
inline constexpr std::size_t SHOWN = 200;  // characters of a server's answer quoted in a text

[[noreturn]] void fail(const std::string& text) {
    throw NetError(text);
}

// A server's words as an error text may quote them: printable ASCII only, since they end up in
// the data file, the window and the report; cut to a readable length.
std::string shown(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) {
        s.remove_suffix(1);
    }
    return ascii_printable(shorten(s, SHOWN + 3, "..."));
}

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    });
    return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && upper(s.substr(0, prefix.size())) == upper(prefix);
}

// The words of a line, split at blanks and at the brackets and parentheses that IMAP puts around
// its lists.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::string word;
    for (const char c : line) {
        if (c == ' ' || c == '\t' || c == '[' || c == ']' || c == '(' || c == ')') {
            if (!word.empty()) {
                out.push_back(upper(word));
                word.clear();
            }
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        out.push_back(upper(word));
    }
    return out;
}

bool has_word(std::string_view line, std::string_view word) {
    const auto all = words(line);
    return std::find(all.begin(), all.end(), word) != all.end();
}

// ---- the wire --------------------------------------------------------------------------------

// Reads and writes on the connected socket. Each step of an exchange starts with `expect`,
// which names the answer awaited (for the texts of a silence or a close) and opens a fresh
// 64 KB allowance for it.
class Wire {
  public:
    Wire(sock::Native fd, double timeout, Steady::time_point deadline)
        : fd_(fd),
          timeout_ms_(static_cast<int>(std::clamp(std::ceil(timeout * 1000), 1.0, 2147483647.0))),
          deadline_(deadline) {}

    void expect(std::string what, std::string too_long) {
        what_ = std::move(what);
        too_long_ = std::move(too_long);
        received_ = 0;
    }

    void send(std::string_view bytes, std::string_view label) {
        while (!bytes.empty()) {
            int code = 0;
            const auto n = sock::send_some(fd_, bytes.data(), bytes.size(), code);
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            fail("could not send " + std::string(label) + ": " +
                 (n < 0 && sock::timed_out(code) ? std::string("timed out")
                                                 : sock::error_text(code)));
        }
    }

    // The next line, without its line end.
    std::string line() {
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (!out.empty() && out.back() == '\r') {
                    out.pop_back();
                }
                return out;
            }
            more();
        }
    }

    // The next `n` bytes.
    std::string bytes(std::size_t n) {
        while (buffer_.size() < n) {
            more();
        }
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }

    // What has arrived and is not yet taken; `more` adds to it, `take` removes from its front.
    const std::string& pending() const { return buffer_; }
    void take(std::size_t n) { buffer_.erase(0, n); }

    // One read, bounded by the time-out and the deadline; fails on silence, a close, an error or
    // an answer past its allowance.
    void more() {
        std::array<char, 4096> chunk{};
        for (;;) {
            const auto now = Steady::now();
            if (now >= deadline_) {
                fail("timed out waiting for " + what_);
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
            const int ms = static_cast<int>(std::min<long long>(timeout_ms_, left));
            int code = 0;
            const int ready = sock::wait_readable(fd_, ms, code);
            if (ready == 0) {
                if (Steady::now() >= deadline_ || ms == timeout_ms_) {
                    fail("timed out waiting for " + what_);
                }
                continue;
            }
            if (ready < 0) {
                fail(sock::error_text(code));
            }
            const auto n = sock::receive_some(fd_, chunk.data(), chunk.size(), code);
            if (n == 0) {
                fail("the connection was closed while waiting for " + what_);
            }
            if (n < 0) {
                fail(sock::timed_out(code) ? "timed out waiting for " + what_
                                           : sock::error_text(code));
            }
            received_ += static_cast<std::size_t>(n);
            if (received_ > MAX_ANSWER) {
                fail(too_long_);
            }
            buffer_.append(chunk.data(), static_cast<size_t>(n));
            return;
        }
    }

  private:
    sock::Native fd_;
    int timeout_ms_;
    Steady::time_point deadline_;
    std::string buffer_;
    std::string what_;
    std::string too_long_;
    std::size_t received_ = 0;
};

// ---- SMTP and FTP: numbered replies ----------------------------------------------------------

struct Reply {
    int code = 0;
    std::string first;               // the first line, as sent
    std::vector<std::string> texts;  // each line's text after its code
};

int code_of(std::string_view line) {
    if (line.size() < 3 ||
        !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
        return -1;
    }
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') {
        return -1;
    }
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// RFC 5321 4.2 and RFC 959 4.2: "ddd-" opens a reply of several lines, "ddd " (or "ddd" alone)
// with the same code ends it.
Reply numbered(Wire& wire, std::string_view not_one) {
    Reply r;
    r.first = wire.line();
    r.code = code_of(r.first);
    if (r.code < 0) {
        fail(std::string(not_one) + shown(r.first));
    }
    r.texts.push_back(r.first.size() > 4 ? r.first.substr(4) : "");
    bool more = r.first.size() > 3 && r.first[3] == '-';
    while (more) {
        const std::string line = wire.line();
        const bool numbered_line = code_of(line) == r.code;
        more = !(numbered_line && (line.size() == 3 || line[3] == ' '));
        r.texts.push_back(numbered_line ? (line.size() > 4 ? line.substr(4) : "") : line);
    }
    return r;
}

void smtp(Wire& wire) {
    wire.expect("the SMTP greeting", "greeting longer than 64 KB");
    const Reply greeting = numbered(wire, "not an SMTP greeting: ");
    if (greeting.code != 220) {
        fail("SMTP greeting refused: " + shown(greeting.first));
    }
    wire.send("EHLO " + std::string(EHLO_NAME) + "\r\n", "EHLO");
    wire.expect("the answer to EHLO", "answer to EHLO longer than 64 KB");
    const Reply ehlo = numbered(wire, "not an SMTP answer: ");
    if (ehlo.code != 250) {
        fail("SMTP EHLO refused: " + shown(ehlo.first));
    }
    // Each line after the first names one extension, its keyword first (RFC 5321 4.1.1.1).
    const bool offered =
        std::any_of(ehlo.texts.begin() + 1, ehlo.texts.end(), [](const std::string& text) {
            const auto w = words(text);
            return !w.empty() && w.front() == "STARTTLS";
        });
    if (!offered) {
        fail(std::string(NOT_OFFERED));
    }
    wire.send("STARTTLS\r\n", "STARTTLS");
    wire.expect("the answer to STARTTLS", "answer to STARTTLS longer than 64 KB");
    const Reply go = numbered(wire, "not an SMTP answer: ");
    if (go.code != 220) {
        fail("SMTP STARTTLS refused: " + shown(go.first));
    }
}

void ftp(Wire& wire) {
    wire.expect("the FTP greeting", "greeting longer than 64 KB");
    Reply greeting = numbered(wire, "not an FTP greeting: ");
    // "120 Service ready in nnn minutes" comes before the 220 (RFC 959 5.4); the allowance and
    // the deadline bound how many.
    while (greeting.code / 100 == 1) {
        greeting = numbered(wire, "not an FTP greeting: ");
    }
    if (greeting.code != 220) {
        fail("FTP greeting refused: " + shown(greeting.first));
    }
    wire.send("AUTH TLS\r\n", "AUTH TLS");
    wire.expect("the answer to AUTH TLS", "answer to AUTH TLS longer than 64 KB");
    const Reply auth = numbered(wire, "not an FTP answer: ");
    // RFC 4217 4.1: 234 to go ahead; 500, 502 and 504 say the command is not known or the
    // mechanism not supported.
    if (auth.code == 500 || auth.code == 502 || auth.code == 504) {
        fail(std::string(NOT_OFFERED));
    }
    if (auth.code != 234) {
        fail("FTP AUTH TLS refused: " + shown(auth.first));
    }
}

// ---- IMAP and POP3 ---------------------------------------------------------------------------

// Lines up to the tagged one that completes a command (RFC 9051 2.2.2); the untagged ones go
// into `untagged`.
std::string tagged(Wire& wire, std::string_view tag, std::vector<std::string>* untagged) {
    for (;;) {
        std::string line = wire.line();
        if (starts_with_nocase(line, std::string(tag) + " ")) {
            return line;
        }
        if (untagged != nullptr) {
            untagged->push_back(std::move(line));
        }
    }
}

void imap(Wire& wire) {
    wire.expect("the IMAP greeting", "greeting longer than 64 KB");
    const std::string greeting = wire.line();
    const auto g = words(greeting);
    if (g.size() >= 2 && g[0] == "*" && g[1] == "BYE") {
        fail("IMAP greeting refused: " + shown(greeting));
    }
    if (g.size() < 2 || g[0] != "*" || (g[1] != "OK" && g[1] != "PREAUTH")) {
        fail("not an IMAP greeting: " + shown(greeting));
    }
    bool offered = false;
    // A greeting may carry the capability list itself (RFC 9051 7.1: CAPABILITY response code).
    if (upper(greeting).find("[CAPABILITY ") != std::string::npos) {
        offered = has_word(greeting, "STARTTLS");
    } else {
        wire.send("a1 CAPABILITY\r\n", "CAPABILITY");
        wire.expect("the answer to CAPABILITY", "answer to CAPABILITY longer than 64 KB");
        std::vector<std::string> untagged;
        const std::string done = tagged(wire, "a1", &untagged);
        if (!starts_with_nocase(done, "a1 OK")) {
            fail("IMAP CAPABILITY refused: " + shown(done));
        }
        offered = std::any_of(untagged.begin(), untagged.end(), [](const std::string& line) {
            return starts_with_nocase(line, "* CAPABILITY ") && has_word(line, "STARTTLS");
        });
    }
    if (!offered) {
        fail(std::string(NOT_OFFERED));
    }
    wire.send("a2 STARTTLS\r\n", "STARTTLS");
    wire.expect("the answer to STARTTLS", "answer to STARTTLS longer than 64 KB");
    const std::string done = tagged(wire, "a2", nullptr);
    if (!starts_with_nocase(done, "a2 OK")) {
        fail("IMAP STARTTLS refused: " + shown(done));
    }
}

void pop3(Wire& wire) {
    wire.expect("the POP3 greeting", "greeting longer than 64 KB");
    const std::string greeting = wire.line();
    if (starts_with_nocase(greeting, "-ERR")) {
        fail("POP3 greeting refused: " + shown(greeting));
    }
    if (!starts_with_nocase(greeting, "+OK")) {
        fail("not a POP3 greeting: " + shown(greeting));
    }
    // RFC 2595 4: a server without STLS answers -ERR, as to any command it does not know.
    wire.send("STLS\r\n", "STLS");
    wire.expect("the answer to STLS", "answer to STLS longer than 64 KB");
    const std::string answer = wire.line();
    if (starts_with_nocase(answer, "-ERR")) {
        fail(std::string(NOT_OFFERED));
    }
    if (!starts_with_nocase(answer, "+OK")) {
        fail("not a POP3 answer: " + shown(answer));
    }
}

// ---- LDAP: the StartTLS extended operation ---------------------------------------------------

// RFC 4511 4.14.1: an ExtendedRequest, message 1, naming 1.3.6.1.4.1.1466.20037.
constexpr std::string_view START_TLS_OID = "1.3.6.1.4.1.1466.20037";

std::string ldap_request() {
    std::string op = "\x80";  // requestName [0]
    op += static_cast<char>(START_TLS_OID.size());
    op += START_TLS_OID;
    std::string message = "\x02\x01\x01\x77";  // messageID 1, ExtendedRequest [APPLICATION 23]
    message += static_cast<char>(op.size());
    message += op;
    return std::string("\x30", 1) + static_cast<char>(message.size()) + message;
}

// A reader over BER bytes: definite lengths only, as LDAP requires (RFC 4511 5.1).
class Ber {
  public:
    explicit Ber(std::string_view bytes) : rest_(bytes) {}

    // The content of the next element, which must carry `tag`.
    std::string_view element(unsigned char tag) {
        if (rest_.size() < 2 || static_cast<unsigned char>(rest_[0]) != tag) {
            fail("not an LDAP answer");
        }
        std::size_t at = 2;
        std::size_t length = static_cast<unsigned char>(rest_[1]);
        if (length >= 0x80) {
            const std::size_t n = length & 0x7F;
            if (n == 0 || n > 4 || rest_.size() < 2 + n) {
                fail("not an LDAP answer");
            }
            length = 0;
            for (std::size_t i = 0; i < n; ++i) {
                length = (length << 8) | static_cast<unsigned char>(rest_[2 + i]);
            }
            at += n;
        }
        if (rest_.size() - at < length) {
            fail("not an LDAP answer");
        }
        const auto content = rest_.substr(at, length);
        rest_.remove_prefix(at + length);
        return content;
    }

    long number(unsigned char tag) {
        const auto content = element(tag);
        if (content.empty() || content.size() > 4) {
            fail("not an LDAP answer");
        }
        long value = 0;
        for (const char c : content) {
            value = (value << 8) | static_cast<unsigned char>(c);
        }
        return value;
    }

  private:
    std::string_view rest_;
};

// The length of an LDAPMessage from its first bytes, or none while more are needed.
std::optional<std::size_t> message_length(std::string_view head) {
    if (head.empty()) {
        return std::nullopt;
    }
    if (static_cast<unsigned char>(head[0]) != 0x30) {
        fail("not an LDAP answer: " + shown(head.substr(0, 40)));
    }
    if (head.size() < 2) {
        return std::nullopt;
    }
    const auto first = static_cast<unsigned char>(head[1]);
    if (first < 0x80) {
        return 2 + std::size_t{first};
    }
    const std::size_t n = first & 0x7F;
    if (n == 0 || n > 4) {
        fail("not an LDAP answer");
    }
    if (head.size() < 2 + n) {
        return std::nullopt;
    }
    std::size_t length = 0;
    for (std::size_t i = 0; i < n; ++i) {
        length = (length << 8) | static_cast<unsigned char>(head[2 + i]);
    }
    return 2 + n + length;
}

void ldap(Wire& wire) {
    wire.send(ldap_request(), "the StartTLS request");
    wire.expect("the answer to StartTLS", "answer to StartTLS longer than 64 KB");
    std::optional<std::size_t> length;
    while (!(length = message_length(wire.pending()))) {
        wire.more();
    }
    if (*length > MAX_ANSWER) {
        fail("answer to StartTLS longer than 64 KB");
    }
    const std::string message = wire.bytes(*length);
    Ber outer(message);
    Ber inside(outer.element(0x30));
    const long id = inside.number(0x02);
    Ber response(inside.element(0x78));  // ExtendedResponse [APPLICATION 24]
    const long result = response.number(0x0A);
    response.element(0x04);  // matchedDN
    const std::string diagnostic(response.element(0x04));
    const std::string said = "result " + std::to_string(result) +
                             (diagnostic.empty() ? "" : " (" + shown(diagnostic) + ")");
    // Message 0 is a notice of disconnection (RFC 4511 4.4.1): the server ends the session.
    if (id == 0) {
        fail("LDAP server ended the session: " + said);
    }
    if (id != 1) {
        fail("not an LDAP answer");
    }
    if (result == 0) {
        return;
    }
    // A server that does not know the operation answers protocolError (RFC 4511 4.12).
    if (result == 2) {
        fail(std::string(NOT_OFFERED));
    }
    fail("LDAP StartTLS refused: " + said);
}

// ---- XMPP: the starttls stream feature -------------------------------------------------------

// The stream must be XML: its first character other than white space is "<".
void check_xml(std::string_view got) {
    const auto first = got.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && got[first] != '<') {
        fail("not an XMPP stream: " + shown(got.substr(first, 80)));
    }
}

// A stream error (RFC 6120 4.9) names its condition as the first element inside it.
void check_stream_error(Wire& wire) {
    if (wire.pending().find("<stream:error") == std::string::npos) {
        return;
    }
    while (wire.pending().find("</stream:error>") == std::string::npos) {
        wire.more();
    }
    const std::string& got = wire.pending();
    const auto open = got.find('>', got.find("<stream:error"));
    const auto inner = got.find('<', open);
    std::string condition;
    for (auto i = inner + 1;
         i < got.size() && std::string_view(" \t\r\n/>").find(got[i]) == std::string_view::npos;
         ++i) {
        condition += got[i];
    }
    fail("XMPP stream refused: " + shown(condition.empty() ? "stream error" : condition));
}

// The end of the stream features, self-closed or closed: none while more is needed.
std::optional<std::size_t> features_end(const std::string& got) {
    const auto open = got.find("<stream:features");
    if (open == std::string::npos) {
        return std::nullopt;
    }
    const auto gt = got.find('>', open);
    if (gt == std::string::npos) {
        return std::nullopt;
    }
    if (got[gt - 1] == '/') {
        return gt + 1;
    }
    // A comment may hold anything, the closing tag too.
    constexpr std::string_view CLOSE = "</stream:features>";
    for (auto at = gt;;) {
        const auto close = got.find(CLOSE, at);
        const auto comment = got.find("<!--", at);
        if (comment < close) {
            const auto done = got.find("-->", comment + 4);
            if (done == std::string::npos) {
                return std::nullopt;
            }
            at = done + 3;
            continue;
        }
        return close == std::string::npos ? std::nullopt : std::optional(close + CLOSE.size());
    }
}

// The text with its XML comments taken out: what a comment says is offered is not.
std::string without_comments(std::string_view text) {
    std::string out;
    for (;;) {
        const auto open = text.find("<!--");
        out += text.substr(0, open);
        if (open == std::string_view::npos) {
            return out;
        }
        const auto done = text.find("-->", open + 4);
        if (done == std::string_view::npos) {
            return out;
        }
        text.remove_prefix(done + 3);
    }
}

constexpr std::string_view TLS_NS = "urn:ietf:params:xml:ns:xmpp-tls";

void xmpp(Wire& wire, const std::string& name) {
    // RFC 6120 4.7 and 5.4.2: the stream to the server's domain, then its features.
    wire.send("<?xml version='1.0'?><stream:stream to='" +
                  kit::xml_escape(name, /*apostrophe=*/true) +
                  "' version='1.0' xmlns='jabber:client' "
                  "xmlns:stream='http://etherx.jabber.org/streams'>",
              "the stream header");
    wire.expect("the XMPP stream features", "greeting longer than 64 KB");
    std::optional<std::size_t> end;
    for (;;) {
        check_xml(wire.pending());
        check_stream_error(wire);
        if ((end = features_end(wire.pending()))) {
            break;
        }
        wire.more();
    }
    const bool offered =
        without_comments(std::string_view(wire.pending()).substr(0, *end)).find(TLS_NS) !=
        std::string::npos;
    wire.take(*end);
    if (!offered) {
        fail(std::string(NOT_OFFERED));
    }
    wire.send("<starttls xmlns='" + std::string(TLS_NS) + "'/>", "starttls");
    wire.expect("the answer to starttls", "answer to starttls longer than 64 KB");
    for (;;) {
        check_stream_error(wire);
        const std::string& got = wire.pending();
        if (got.find("<failure") != std::string::npos) {
            fail("XMPP starttls refused");
        }
        if (const auto at = got.find("<proceed"); at != std::string::npos) {
            if (const auto gt = got.find('>', at); gt != std::string::npos) {
                wire.take(gt + 1);
                return;
            }
        }
        wire.more();
    }
}

// ---- PostgreSQL: SSLRequest ------------------------------------------------------------------

void postgres(Wire& wire) {
    // Protocol 3, 53.2.9: the length 8 and the code 80877103, both big-endian.
    wire.send(std::string_view("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8), "SSLRequest");
    wire.expect("the answer to SSLRequest", "answer to SSLRequest longer than 64 KB");
    const std::string answer = wire.bytes(1);
    if (answer == "S") {
        return;
    }
    if (answer == "N") {
        fail(std::string(NOT_OFFERED));
    }
    if (answer != "E") {
        fail("not a PostgreSQL answer: " + shown(answer));
    }
    // An ErrorResponse: a length that counts itself, then fields of a type byte and a text.
    const std::string head = wire.bytes(4);
    std::size_t length = 0;
    for (const char c : head) {
        length = (length << 8) | static_cast<unsigned char>(c);
    }
    if (length < 4) {
        fail("not a PostgreSQL answer");
    }
    if (length - 4 > MAX_ANSWER) {
        fail("answer to SSLRequest longer than 64 KB");
    }
    const std::string body = wire.bytes(length - 4);
    std::string message;
    for (std::size_t i = 0; i < body.size() && body[i] != '\0';) {
        const char type = body[i++];
        const auto nul = body.find('\0', i);
        const auto value = body.substr(i, nul == std::string::npos ? std::string::npos : nul - i);
        if (type == 'M') {
            message = value;
        }
        i = nul == std::string::npos ? body.size() : nul + 1;
    }
    fail("PostgreSQL refused the TLS request: " +
         (message.empty() ? std::string("no reason given") : shown(message)));
}

}  // namespace

std::optional<Upgrade> upgrade_of_scheme(std::string_view scheme) {
    static constexpr std::array<std::pair<std::string_view, Upgrade>, 8> SCHEMES{{
        {"smtp", Upgrade::smtp},
        {"imap", Upgrade::imap},
        {"pop3", Upgrade::pop3},
        {"ftp", Upgrade::ftp},
        {"ldap", Upgrade::ldap},
        {"xmpp", Upgrade::xmpp},
        {"postgres", Upgrade::postgres},
        {"postgresql", Upgrade::postgres},  // libpq takes both spellings
    }};
    for (const auto& [name, upgrade] : SCHEMES) {
        if (scheme == name) {
            return upgrade;
        }
    }
    return std::nullopt;
}

int default_port(Upgrade upgrade) {
    switch (upgrade) {
        case Upgrade::smtp:
            return 25;
        case Upgrade::imap:
            return 143;
        case Upgrade::pop3:
            return 110;
        case Upgrade::ftp:
            return 21;
        case Upgrade::ldap:
            return 389;
        case Upgrade::xmpp:
            return 5222;
        case Upgrade::postgres:
            return 5432;
        case Upgrade::none:
            break;
    }
    return 443;
}

std::string_view scheme_of(std::string_view host) {
    const auto sep = host.find("://");
    if (sep == std::string_view::npos) {
        return {};
    }
    const auto scheme = host.substr(0, sep);
    return upgrade_of_scheme(scheme) ? scheme : std::string_view();
}

Upgrade upgrade_for(std::optional<Upgrade> by_scheme, int port) {
    switch (port) {
        case 465:   // SMTP submission over TLS (RFC 8314)
        case 993:   // IMAP over TLS
        case 995:   // POP3 over TLS
        case 636:   // LDAP over TLS
        case 5223:  // XMPP over TLS
            return Upgrade::none;
        default:
            break;
    }
    if (by_scheme) {
        return *by_scheme;
    }
    switch (port) {
        case 25:
        case 587:
            return Upgrade::smtp;
        case 143:
            return Upgrade::imap;
        case 110:
            return Upgrade::pop3;
        case 21:
            return Upgrade::ftp;
        case 389:
            return Upgrade::ldap;
        case 5222:
            return Upgrade::xmpp;
        case 5432:
            return Upgrade::postgres;
        default:
            return Upgrade::none;
    }
}

bool starttls(Upgrade upgrade, sock::Native fd, const std::string& name, double timeout,
              Steady::time_point deadline, std::string& error) {
    if (upgrade == Upgrade::none) {
        return true;
    }
    try {
        Wire wire(fd, timeout, deadline);
        switch (upgrade) {
            case Upgrade::smtp:
                smtp(wire);
                break;
            case Upgrade::imap:
                imap(wire);
                break;
            case Upgrade::pop3:
                pop3(wire);
                break;
            case Upgrade::ftp:
                ftp(wire);
                break;
            case Upgrade::ldap:
                ldap(wire);
                break;
            case Upgrade::xmpp:
                xmpp(wire, name);
                break;
            case Upgrade::postgres:
                postgres(wire);
                break;
            case Upgrade::none:
                break;
        }
        // The TLS handshake starts with our ClientHello: a server that has already said more
        // is not speaking the protocol, and what it said must not pass for part of TLS.
        if (!wire.pending().empty()) {
            fail("the server sent more than its answer before the TLS handshake");
        }
        return true;
    } catch (const NetError& e) {
        error = e.what();
        return false;
    }
}

}  // namespace kit::net
