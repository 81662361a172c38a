// The probe's protocol upgrades: for each protocol a loopback server of a few lines that
// upgrades, refuses, stalls or talks without end before its TLS handshake, and for SMTP a real
// server (aiosmtpd) started by the test.

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "kit/net/host.h"
#include "kit/net/probe.h"
#include "kit/net/starttls.h"
#include "tests/support/certs.h"
#include "tests/support/names.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server.h"

namespace {

using namespace std::chrono;
using kit::net::NetError;
using kit::net::Upgrade;
using test::certificate;  // every lookup answered by test::names
using test::Talk;
using test::TlsServer;

// A namespace-scope initialiser, so `trust_test_roots` is called while the program starts, ahead
// of the test bodies. The tests that expect `trusted` make no set-up call of their own.
const auto& kTrust = test::trust_test_roots();

constexpr double kShort = 0.3;  // seconds: the per-read time-out where a server stalls
constexpr double kLong = 5.0;   // where it answers: loopback is fast, a loaded machine is not

// Turns the outcome into a text the tests can compare: the message of the `NetError`, or "" when a
// certificate was read after all. An unexpected success therefore shows up as a mismatch against
// the expected message. An exception of another type is not caught here and fails the test by
// itself.
std::string failure_of(const std::string& host, int port, double timeout) {
    try {
        certificate(host, port, timeout);
    } catch (const NetError& e) {
        return e.what();
    }
    return "";
}

// ---- which protocol where ----------------------------------------------------------------------

TEST(Upgrades, SchemesAndPortsChooseTheProtocol) {
    // Three kinds of row: the port alone ("" and 25 give smtp), the scheme overriding the port
    // ("imap" on 443 gives imap, though 443 alone gives none), and the ports whose TLS starts at
    // once overriding the scheme ("smtp" on 465 gives none). A change to the order of these
    // decisions breaks the second or the third group.
    const struct {
        const char* scheme;  // "" for none
        int port;
        Upgrade upgrade;
    } rows[] = {
        {"", 443, Upgrade::none},
        {"", 25, Upgrade::smtp},
        {"", 587, Upgrade::smtp},
        {"", 143, Upgrade::imap},
        {"", 110, Upgrade::pop3},
        {"", 21, Upgrade::ftp},
        {"", 389, Upgrade::ldap},
        {"", 5222, Upgrade::xmpp},
        {"", 5432, Upgrade::postgres},
        {"", 8443, Upgrade::none},
        {"smtp", 2525, Upgrade::smtp},
        {"imap", 443, Upgrade::imap},
        {"postgresql", 6432, Upgrade::postgres},
        // TLS from the first byte on these ports, whatever the scheme says.
        {"", 465, Upgrade::none},
        {"smtp", 465, Upgrade::none},
        {"imap", 993, Upgrade::none},
        {"pop3", 995, Upgrade::none},
        {"ldap", 636, Upgrade::none},
        {"xmpp", 5223, Upgrade::none},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.scheme) + " " + std::to_string(row.port));
        // `*row.scheme` is the first character, so "" becomes `nullopt`, which leaves the choice
        // to the port. An empty scheme is not passed to the look-up.
        const auto scheme = *row.scheme ? kit::net::upgrade_of_scheme(row.scheme) : std::nullopt;
        EXPECT_EQ(kit::net::upgrade_for(scheme, row.port), row.upgrade);
    }
    EXPECT_EQ(kit::net::upgrade_of_scheme("https"), std::nullopt);
    // The look-up does not fold case, so a caller has to lower the text first.
    EXPECT_EQ(kit::net::upgrade_of_scheme("SMTP"), std::nullopt) << "host texts are lower case";
    // A scheme that is not known and a text without a scheme both give "". The colon in
    // "mail.example.com:25" must not make the host name pass for a scheme.
    EXPECT_EQ(kit::net::scheme_of("smtp://mail.example.com"), "smtp");
    EXPECT_EQ(kit::net::scheme_of("gopher://mail.example.com"), "");
    EXPECT_EQ(kit::net::scheme_of("mail.example.com:25"), "");
}

// ---- a loopback server per protocol ------------------------------------------------------------

using Prelude = std::function<bool(Talk&)>;

// Says its piece, then waits for the client to give up: nothing is closed under a client that
// is still writing, so no reset hides what the server said.
Prelude refuse_with(Prelude before) {
    // `before` is captured by value because the returned function outlives this call. What
    // `before` returns is dropped: whether or not its script ran to the end, the result is false,
    // the answer of a prelude that made no upgrade.
    return [before](Talk& t) {
        before(t);
        t.hold();
        return false;
    };
}

// Builds the BER message from the inside out, since each length stands before the content it
// counts. Lengths are written as one byte, the short form, so every part has to stay under 128
// bytes, and so does `result`. With the 30 characters of "unsupported extended operation", `op` is
// 3 + 2 + 2 + 30 = 37 bytes, `message` 3 + 2 + 37 = 42 and the whole 44. The header pieces carry
// explicit sizes because a zero byte would end a plain literal.
std::string ldap_response(int id, int result, const std::string& diagnostic) {
    std::string op = std::string("\x0a\x01", 2) + static_cast<char>(result);
    op += std::string("\x04\x00", 2);
    op += std::string("\x04", 1) + static_cast<char>(diagnostic.size()) + diagnostic;
    // Answers to StartTLS need the id 1 that the request carries. Id 0 marks a notice the server
    // sends unasked, which is how the 52 in the table below comes to read as the end of the
    // session.
    std::string message = std::string("\x02\x01", 2) + static_cast<char>(id);
    message += std::string("\x78", 1) + static_cast<char>(op.size()) + op;
    return std::string("\x30", 1) + static_cast<char>(message.size()) + message;
}

// 9 header bytes and the 22 characters of the object identifier. The second byte of the request,
// 0x1d = 29, counts all but the first two. The preludes take exactly this many bytes, so a request
// of another size would break the comparison or leave the server waiting.
constexpr size_t LDAP_REQUEST = 31;  // the StartTLS ExtendedRequest, in bytes
// RFC 4511 4.14.1, as `openssl asn1parse` reads it: SEQUENCE { INTEGER 1, [APPLICATION 23] {
// [0] "1.3.6.1.4.1.1466.20037" } }.
const std::string LDAP_START_TLS =
    std::string("\x30\x1d\x02\x01\x01\x77\x18\x80\x16", 9) + "1.3.6.1.4.1.1466.20037";
// The length 8 and the request code 1234 5679, big-endian.
const std::string PG_SSL_REQUEST("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8);

// The opening tag stays open, as an XMPP stream does for its whole life; whatever a prelude
// appends is read as a child of the stream.
const char* XMPP_OPEN =
    "<?xml version='1.0'?><stream:stream from='localhost' id='s1' version='1.0' "
    "xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";

// Reads up to the end of the client's stream header. The match needs the stream namespace to be
// the last attribute, in single quotes, with the closing bracket straight after it. An empty
// result stops the && chain of the prelude that asked.
std::optional<std::string> xmpp_header(Talk& t) {
    return t.hear_until("etherx.jabber.org/streams'>");
}

// An ErrorResponse: the type byte E, a length, then fields of one letter and a zero-terminated
// text, with one more zero to end the list. The 15 is the size of the literal with its inner
// zeros, which would otherwise cut it short.
std::string pg_error(const std::string& message) {
    const std::string fields = std::string("SFATAL\0C0A000\0M", 15) + message + '\0' + '\0';
    // The length counts its own four bytes but not the leading E. For "unsupported frontend
    // protocol 1234.5679", 39 characters, the fields are 15 + 39 + 2 = 56 bytes, the length is 60
    // and 61 bytes are sent.
    const auto length = static_cast<uint32_t>(fields.size() + 4);
    std::string out = "E";
    // Highest byte first, whatever the byte order of the machine: a length of 60 goes out as 00 00
    // 00 3c.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((length >> shift) & 0xFF);
    }
    return out + fields;
}

// One protocol's scripts with the exact message expected from each failure. `upgrades` returns
// true only when the client said the right things; the other scripts return false. `declines` has
// no text beside it because all protocols share one message for it. The table fills the members by
// position, so a new member has to be added at the same place in each row.
struct Protocol {
    const char* scheme;
    Prelude upgrades;  // a good upgrade
    Prelude declines;  // answers, but offers no upgrade
    Prelude refuses;   // an error greeting
    std::string refused;
    Prelude stalls;  // silence where the greeting should be
    std::string stalled;
    Prelude floods;  // a greeting without end
    std::string flooded;
};

// Builds a new table on each call. SMTP has to stay the first row, because the test of port 587
// takes its upgrade from `front()`.
std::vector<Protocol> protocols() {
    // Serves the protocols in which the client waits for the server's first words, and XMPP, where
    // the client's header is simply left unanswered. LDAP and PostgreSQL have stalls of their own
    // that take the request first.
    const auto silent = [](Talk& t) {
        t.hold();
        return false;
    };
    return {
        {"smtp",
         [](Talk& t) {
             // Each step runs only if the one before it held, so a wrong or missing client line
             // ends the script with false and no handshake follows. In the replies "250-" means
             // more lines come and "250 " marks the last; here STARTTLS stands on that last line,
             // which a reader that stops too early would miss.
             return t.say("220 mx.test ESMTP\r\n") && t.hear() == "EHLO tidemark.invalid" &&
                    t.say("250-mx.test\r\n250-PIPELINING\r\n250 STARTTLS\r\n") &&
                    t.hear() == "STARTTLS" && t.say("220 2.0.0 Ready to start TLS\r\n");
         },
         refuse_with([](Talk& t) {
             // The client's line is awaited but not compared, as the point here is the list of
             // extensions without STARTTLS.
             return t.say("220 mx.test ESMTP\r\n") && t.hear() &&
                    t.say("250-mx.test\r\n250 PIPELINING\r\n");
         }),
         refuse_with([](Talk& t) { return t.say("554 5.3.2 No service for you\r\n"); }),
         "SMTP greeting refused: 554 5.3.2 No service for you", silent,
         "timed out waiting for the SMTP greeting",
         [](Talk& t) {
             // "220-" promises another line each time, so the greeting stays incomplete however
             // much arrives, and only the size limit ends the reading.
             t.flood("220-the greeting goes on\r\n");
             return false;
         },
         "greeting longer than 64 KB"},
        {"imap",
         [](Talk& t) {
             // Each command has its own tag, and the answer must repeat it: a1 closes the
             // capability list, a2 is the go-ahead. The untagged line starting with * carries the
             // list and does not complete the command.
             return t.say("* OK IMAP4rev1 ready\r\n") && t.hear() == "a1 CAPABILITY" &&
                    t.say("* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\na1 OK done\r\n") &&
                    t.hear() == "a2 STARTTLS" && t.say("a2 OK Begin TLS negotiation now\r\n");
         },
         refuse_with(
             [](Talk& t) { return t.say("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n"); }),
         refuse_with([](Talk& t) { return t.say("* BYE Too many connections\r\n"); }),
         "IMAP greeting refused: * BYE Too many connections", silent,
         "timed out waiting for the IMAP greeting",
         [](Talk& t) {
             t.flood("* OK and on ");  // one line that never ends
             return false;
         },
         "greeting longer than 64 KB"},
        {"pop3",
         [](Talk& t) {
             // The client sends STLS without asking for capabilities first, so the -ERR in the
             // next script is what stands for "not offered".
             return t.say("+OK POP3 ready\r\n") && t.hear() == "STLS" && t.say("+OK Begin TLS\r\n");
         },
         refuse_with([](Talk& t) {
             return t.say("+OK POP3 ready\r\n") && t.hear() && t.say("-ERR unknown command\r\n");
         }),
         refuse_with([](Talk& t) { return t.say("-ERR [SYS/TEMP] try later\r\n"); }),
         "POP3 greeting refused: -ERR [SYS/TEMP] try later", silent,
         "timed out waiting for the POP3 greeting",
         [](Talk& t) {
             // No line break is sent, so this is one endless line, not many lines.
             t.flood("+OK and on ");
             return false;
         },
         "greeting longer than 64 KB"},
        {"ftp",
         [](Talk& t) {
             // The second line of the greeting starts with a blank instead of a code. Only "220 "
             // with the same code ends a multi-line reply, so a client that takes any line without
             // a dash for the last one would send AUTH too soon.
             return t.say("220-Welcome\r\n to the test\r\n220 ready\r\n") &&
                    t.hear() == "AUTH TLS" && t.say("234 AUTH TLS OK\r\n");
         },
         refuse_with([](Talk& t) {
             // A 502 to AUTH TLS counts as no upgrade offered, not as a refusal with the server's
             // text.
             return t.say("220 ready\r\n") && t.hear() && t.say("502 Command not implemented\r\n");
         }),
         refuse_with([](Talk& t) { return t.say("421 Too many users\r\n"); }),
         "FTP greeting refused: 421 Too many users", silent,
         "timed out waiting for the FTP greeting",
         [](Talk& t) {
             t.flood("120 Service ready in 1 minute\r\n");  // the 220 never comes
             return false;
         },
         "greeting longer than 64 KB"},
        {"ldap",
         [](Talk& t) {
             // LDAP has no greeting: the client speaks first, and its request is compared byte for
             // byte. Result 0 is success and carries an empty diagnostic.
             return t.take(LDAP_REQUEST) == LDAP_START_TLS && t.say(ldap_response(1, 0, ""));
         },
         refuse_with([](Talk& t) {
             // Result 2 is how a server that does not know the operation answers, and it is
             // reported as not offered. Result 53, used in the test of stray answers, is reported
             // as a refusal with its text.
             return t.take(LDAP_REQUEST) &&
                    t.say(ldap_response(1, 2, "unsupported extended operation"));
         }),
         refuse_with([](Talk& t) {
             // The same shape of answer but with id 0, so it does not belong to the request. The
             // client has to look at the id before it reads the result.
             return t.take(LDAP_REQUEST) && t.say(ldap_response(0, 52, "server shutting down"));
         }),
         "LDAP server ended the session: result 52 (server shutting down)",
         [](Talk& t) {
             t.take(LDAP_REQUEST);
             t.hold();
             return false;
         },
         "timed out waiting for the answer to StartTLS",
         [](Talk& t) {
             t.take(LDAP_REQUEST);
             // A sequence whose length is given in four bytes: 00 10 00 00 is 1,048,576, far over
             // the limit of 64 KB. The explicit size of 6 keeps the zero bytes.
             t.flood(std::string("\x30\x84\x00\x10\x00\x00", 6));
             return false;
         },
         "answer to StartTLS longer than 64 KB"},
        {"xmpp",
         [](Talk& t) {
             const auto header = xmpp_header(t);
             // The header has to name the host from the URL in `to`, so this fails if the client
             // sends another name or none.
             return header && header->find("<stream:stream to='localhost'") != std::string::npos &&
                    t.say(std::string(XMPP_OPEN) +
                          "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'>"
                          "<required/></starttls></stream:features>") &&
                    t.hear_until("/>") == "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>" &&
                    t.say("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
         },
         refuse_with([](Talk& t) {
             return xmpp_header(t) &&
                    t.say(std::string(XMPP_OPEN) +
                          "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                          "<mechanism>PLAIN</mechanism></mechanisms></stream:features>");
         }),
         refuse_with([](Talk& t) {
             // The stream is refused with an error element in place of the features. The expected
             // message takes its word from the name of the child element, host-unknown.
             return xmpp_header(t) &&
                    t.say(std::string(XMPP_OPEN) +
                          "<stream:error><host-unknown "
                          "xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>"
                          "</stream:stream>");
         }),
         "XMPP stream refused: host-unknown", silent,
         "timed out waiting for the XMPP stream features",
         [](Talk& t) {
             // The header is read and the stream opened before the flood, so the limit is met
             // while the client waits for features inside a valid stream.
             xmpp_header(t);
             t.say(XMPP_OPEN);
             t.flood("    ");  // white space is allowed between stanzas, but not without end
             return false;
         },
         "greeting longer than 64 KB"},
        {"postgres", [](Talk& t) { return t.take(8) == PG_SSL_REQUEST && t.say("S"); },
         refuse_with([](Talk& t) { return t.take(8) && t.say("N"); }), refuse_with([](Talk& t) {
             // An E can also be the first byte of the answer, where S or N is usual. The client
             // then has to read a whole message to get at the text.
             return t.take(8) && t.say(pg_error("unsupported frontend protocol 1234.5679"));
         }),
         "PostgreSQL refused the TLS request: unsupported frontend protocol 1234.5679",
         [](Talk& t) {
             t.take(8);
             t.hold();
             return false;
         },
         "timed out waiting for the answer to SSLRequest",
         [](Talk& t) {
             t.take(8);
             // The length after E is 00 10 00 00, or 1,048,576, and the filler that follows is
             // plain M bytes. The explicit size of 5 keeps the zeros.
             t.say(std::string("E\x00\x10\x00\x00", 5));
             t.flood("M");
             return false;
         },
         "answer to SSLRequest longer than 64 KB"},
    };
}

// A good run takes two connections, one that reads the certificate and one that verifies it, and
// each has to go through the whole plain-text exchange before TLS.
TEST(Starttls, EachProtocolUpgradesOnBothConnections) {
    for (const auto& p : protocols()) {
        SCOPED_TRACE(p.scheme);
        // A new server for each protocol, so the counts below start from zero.
        TlsServer server({.prelude = p.upgrades});
        const auto d = certificate(std::string(p.scheme) + "://localhost", server.port(), kLong);
        EXPECT_EQ(d.subject, "localhost");
        EXPECT_EQ(d.protocol, "TLSv1.3");
        EXPECT_TRUE(d.trusted) << d.trust_error.value_or("");
        EXPECT_EQ(server.connections(), 2);
        // Both connections must send the host name in the handshake. Were it missing from one, its
        // entry would differ and the vector comparison would show which.
        EXPECT_EQ(server.sni_seen(),
                  (std::vector<std::optional<std::string>>{"localhost", "localhost"}));
    }
}

// An expired certificate must still be read in full: the dates and subject come from the first
// connection, and only the verdict turns negative.
TEST(Starttls, AnExpiredCertificateAfterTheUpgradeIsReadAndJudged) {
    const auto& p = test::pki();
    for (const auto& proto : protocols()) {
        SCOPED_TRACE(proto.scheme);
        TlsServer server({.chain = p.chain_of(p.expired), .prelude = proto.upgrades});
        const auto d =
            certificate(std::string(proto.scheme) + "://localhost", server.port(), kLong);
        EXPECT_EQ(d.not_after, p.expired.not_after());
        // Guards the fixture itself: the date has to lie in the past for the verdict below to mean
        // anything.
        EXPECT_LT(d.not_after, floor<seconds>(system_clock::now()));
        EXPECT_FALSE(d.trusted);
        // The text is asked of OpenSSL by its error constant, so the test follows the wording of
        // the library it is built with.
        EXPECT_EQ(d.trust_error, X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED));
    }
}

TEST(Starttls, HostileServersFailWithTheirTextWithinTheDeadline) {
    for (const auto& p : protocols()) {
        // Built inside the loop because three of the four rows take their expected text from the
        // protocol at hand. The first message is the same for all of them.
        const struct {
            const char* label;
            Prelude prelude;
            std::string error;
        } rows[] = {
            {"no upgrade offered", p.declines, "the server does not offer STARTTLS"},
            {"error greeting", p.refuses, p.refused},
            {"stalled greeting", p.stalls, p.stalled},
            {"endless greeting", p.floods, p.flooded},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(p.scheme) + ": " + row.label);
            TlsServer server({.prelude = row.prelude});
            const auto start = steady_clock::now();
            EXPECT_EQ(failure_of(std::string(p.scheme) + "://localhost", server.port(), kShort),
                      row.error);
            // Three time-outs of 0.3 s make 0.9 s, so 3 s leaves room for a slow machine and still
            // catches a client that waits on without end. For the floods the message, not the
            // time, shows that the size limit ended the reading.
            EXPECT_LT(steady_clock::now() - start, seconds(3));
            EXPECT_EQ(server.connections(), 1) << "no verifying connection after a failed first";
        }
    }
}

// Shows that a time-out per read is not enough. 204 bytes at 50 ms each take about 10.2 s, and
// each gap is a sixth of the 0.3 s allowed, so no single read would time out. The overall deadline
// has to end it.
TEST(Starttls, AGreetingDrippedByteByByteEndsAtTheDeadline) {
    TlsServer server({.prelude = [](Talk& t) {
        // Each byte well inside the per-read time-out, the whole far beyond three of them.
        for (const char c : std::string("220-") + std::string(200, 'x')) {
            // Fails once the client has gone, which ends the script early in place of sleeping
            // through the rest of the bytes.
            if (!t.say(std::string(1, c))) {
                return false;
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
        return false;
    }});
    const auto start = steady_clock::now();
    EXPECT_EQ(failure_of("smtp://localhost", server.port(), kShort),
              "timed out waiting for the SMTP greeting");
    const auto took = steady_clock::now() - start;
    // The deadline is three time-outs, 0.9 s. The lower bound sits 50 ms under it for timer
    // rounding and shows that the client did not give up after the first 0.3 s.
    EXPECT_GE(took, milliseconds(850));
    EXPECT_LT(took, seconds(3));
}

TEST(Starttls, StrayAnswersAreRefusedNotPassedToTls) {
    // Answers that are well-formed text at the wrong moment, or not the protocol at all. In the
    // expected messages a control byte or a byte outside ASCII appears as a question mark, so
    // "\x1b[2Jgone\xff" is shown as "?[2Jgone?". The last row does not use `refuse_with`: it hears
    // STLS and returns false without holding, so the client sees the connection close while it
    // waits for an answer.
    const struct {
        const char* label;
        const char* scheme;
        Prelude prelude;
        std::string error;
    } rows[] = {
        {"HTTP where SMTP was expected", "smtp",
         refuse_with([](Talk& t) { return t.say("HTTP/1.1 400 Bad Request\r\n\r\n"); }),
         "not an SMTP greeting: HTTP/1.1 400 Bad Request"},
        {"STARTTLS offered, then refused", "smtp", refuse_with([](Talk& t) {
             return t.say("220 mx\r\n") && t.hear() && t.say("250-mx\r\n250 STARTTLS\r\n") &&
                    t.hear() && t.say("454 4.7.0 TLS not available due to temporary reason\r\n");
         }),
         "SMTP STARTTLS refused: 454 4.7.0 TLS not available due to temporary reason"},
        {"EHLO refused", "smtp", refuse_with([](Talk& t) {
             return t.say("220 mx\r\n") && t.hear() && t.say("550 not you\r\n");
         }),
         "SMTP EHLO refused: 550 not you"},
        {"plain text injected after the go-ahead", "smtp", refuse_with([](Talk& t) {
             // The go-ahead and one more line leave in a single write. Whatever follows the
             // go-ahead arrived unencrypted, so it must neither be taken for part of the TLS
             // session nor be dropped in silence.
             return t.say("220 mx\r\n") && t.hear() && t.say("250-mx\r\n250 STARTTLS\r\n") &&
                    t.hear() && t.say("220 go ahead\r\n250 injected\r\n");
         }),
         "the server sent more than its answer before the TLS handshake"},
        {"control bytes in the reply are not copied", "smtp",
         refuse_with([](Talk& t) { return t.say("554 \x1b[2Jgone\xff\r\n"); }),
         "SMTP greeting refused: 554 ?[2Jgone?"},
        {"IMAP server refusing STARTTLS", "imap", refuse_with([](Talk& t) {
             // The greeting already lists the capabilities, so the client skips its first command
             // and the only line heard is STARTTLS. Its tag is a2 all the same, fixed by command
             // and not counted.
             return t.say("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n") && t.hear() &&
                    t.say("a2 NO TLS unavailable\r\n");
         }),
         "IMAP STARTTLS refused: a2 NO TLS unavailable"},
        {"LDAP server unwilling", "ldap", refuse_with([](Talk& t) {
             return t.take(LDAP_REQUEST) && t.say(ldap_response(1, 53, "not configured"));
         }),
         "LDAP StartTLS refused: result 53 (not configured)"},
        {"a PostgreSQL answer that is none", "postgres",
         refuse_with([](Talk& t) { return t.take(8) && t.say("HTTP/1.1 400"); }),
         "not a PostgreSQL answer: H"},
        {"XMPP server refusing starttls", "xmpp", refuse_with([](Talk& t) {
             return xmpp_header(t) &&
                    t.say(std::string(XMPP_OPEN) +
                          "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
                          "</stream:features>") &&
                    t.hear_until("/>") &&
                    t.say("<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
         }),
         "XMPP starttls refused"},
        // A comment is no feature, even one that holds the closing tag of the features.
        {"XMPP starttls only inside a comment", "xmpp", refuse_with([](Talk& t) {
             return xmpp_header(t) &&
                    t.say(std::string(XMPP_OPEN) +
                          "<stream:features><!-- <starttls "
                          "xmlns='urn:ietf:params:xml:ns:xmpp-tls'/></stream:features> -->"
                          "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                          "<mechanism>PLAIN</mechanism></mechanisms></stream:features>");
         }),
         "the server does not offer STARTTLS"},
        {"closed after the greeting", "pop3",
         [](Talk& t) { return t.say("+OK ready\r\n") && t.hear() && false; },
         "the connection was closed while waiting for the answer to STLS"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TlsServer server({.prelude = row.prelude});
        EXPECT_EQ(failure_of(std::string(row.scheme) + "://localhost", server.port(), kShort),
                  row.error);
    }
}

// A server that turns the judging connection away before TLS has judged nothing: it is asked
// once more, and the certificate is left not judged.
TEST(Starttls, TheVerifyingConnectionFailingItsUpgradeLeavesTrustUnjudged) {
    // Written on the server's side while the test reads it, hence atomic. It is declared before
    // `server` and so destroyed after it, which keeps the captured reference valid as long as the
    // prelude can run.
    std::atomic<int> served{0};
    TlsServer server({.prelude = [&served](Talk& t) {
        // Only the first connection, the one that reads the certificate, is upgraded. Each later
        // one gets the error greeting.
        if (served++ == 0) {
            return t.say("+OK ready\r\n") && t.hear() && t.say("+OK go\r\n");
        }
        t.say("-ERR busy\r\n");
        t.hold();
        return false;
    }});
    // Calls the library directly and not through the test wrapper, because it has to set the wait
    // before the second attempt. 50 ms keeps the test short.
    const auto d = kit::net::certificate(
        "pop3://localhost", server.port(), kShort,
        {.resolve = test::names, .judge_again_after = std::chrono::milliseconds(50)});
    EXPECT_EQ(d.subject, "localhost");
    // Not judged is a different result from judged and not trusted: the certificate is still
    // returned, and the reason names the failed upgrade.
    EXPECT_FALSE(d.judged);
    EXPECT_EQ(d.trust_error, "trust could not be judged: POP3 greeting refused: -ERR busy");
    // One connection to read, one to judge and one to judge again. A fourth would mean that the
    // retry is not limited to one.
    EXPECT_EQ(served, 3) << "the judging connection once more";
}

// ---- on the well-known ports -------------------------------------------------------------------

// A loopback address of its own for each run (127.x.y.z), so the fixed ports of several test
// runs on one machine do not meet.
std::string random_loopback() {
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> octet(2, 254);
    return "127." + std::to_string(octet(pick)) + "." + std::to_string(octet(pick)) + "." +
           std::to_string(octet(pick));
}

// A leaf for that address, chained to the test root.
test::Chain chain_for(const std::string& address) {
    const auto& p = test::pki();
    test::CertTerms terms;
    terms.ips = {address};
    return {p.intermediate.issue(terms), {p.intermediate}};
}

// A TLS server on a fixed port, or none (with the reason) where this user may not bind it.
std::unique_ptr<TlsServer> on_port(test::TlsServerOptions options, std::string& why) {
    try {
        return std::make_unique<TlsServer>(std::move(options));
    } catch (const std::runtime_error& e) {
        why = e.what();
        return nullptr;
    }
}

TEST(Starttls, ThePortAloneChoosesTheUpgrade) {
    const auto address = random_loopback();
    std::string why;
    // The prelude is copied out of the temporary table, so it does not depend on the table
    // afterwards.
    auto submission = on_port({.chain = chain_for(address),
                               .prelude = protocols().front().upgrades,
                               .bind = address,
                               .port = 587},
                              why);
    // Ports under 1024 are often closed to ordinary users. That says nothing about the probe, so
    // the test is skipped and not failed.
    if (!submission) {
        GTEST_SKIP() << "cannot listen on port 587 here: " << why;
    }
    // No scheme in the host text: SMTP can only have been chosen from the number 587.
    const auto d = certificate(address, 587, kLong);
    EXPECT_TRUE(d.trusted) << d.trust_error.value_or("");
    EXPECT_EQ(d.port, 587);

    // 465 starts with TLS: no SMTP before it, even for a host written with smtp://.
    auto implicit = on_port({.chain = chain_for(address), .bind = address, .port = 465}, why);
    ASSERT_TRUE(implicit) << why;
    EXPECT_TRUE(certificate("smtp://" + address, 465, kLong).trusted);
}

// ---- a real SMTP server ------------------------------------------------------------------------

// aiosmtpd with STARTTLS in a child process, serving the given chain on address:port (0: any).
class Aiosmtpd {
  public:
    Aiosmtpd(const test::Chain& chain, const std::string& address, int port) {
        // Pointers into `chain`, which is only borrowed; they are used up before the constructor
        // returns. The leaf has to come first, as a PEM chain file lists the server's own
        // certificate before its issuers.
        std::vector<const test::Credential*> certs{&chain.leaf};
        for (const auto& c : chain.extra) {
            certs.push_back(&c);
        }
        test::write_bundle(dir_ / "chain.pem", certs);
        dir_.write("key.pem", chain.leaf.key_pem());
        // The child gets the paths on its command line, so both files must be written before this
        // point.
        server_.emplace(test::start(TIDEMARK_PYTHON,
                                    {TIDEMARK_SMTPD, (dir_ / "chain.pem").string(),
                                     (dir_ / "key.pem").string(), address, std::to_string(port)}));
        // The port line, or the child's end: a slow start on a loaded machine is waited for.
        std::string said;
        // Waits for the line break and not just for some output, since a number cut short, such as
        // 58 of 587, would parse as a wrong port. The loop also ends when the child stops or after
        // 30 seconds.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             said.find('\n') == std::string::npos && server_->running() &&
             std::chrono::steady_clock::now() < until;
             said = server_->out()) {
            std::this_thread::sleep_for(milliseconds(20));
        }
        // Read once more after the loop: the child may have written its line between the last read
        // and the test that ended the wait.
        said = server_->out();
        // `stoi` stops at the line break, so "40123\n" gives 40123.
        port_ = said.find('\n') == std::string::npos ? 0 : std::stoi(said);
    }

    int port() const { return port_; }
    std::string log() const { return server_->err(); }

  private:
    // Declared before `server_` and so destroyed after it: the child is told to end while its
    // certificate and key files still exist.
    test::TempDir dir_;
    std::optional<test::Running> server_;  // sent SIGTERM, its cue to end, when the test ends
    int port_ = 0;
};

TEST(Starttls, ARealSmtpServerUpgradesAndShowsItsCertificate) {
    const auto& p = test::pki();
    Aiosmtpd server(p.valid_chain(), "127.0.0.1", 0);
    // Nothing below can work without a port, so the test stops here and shows what the child wrote
    // to its error output.
    ASSERT_NE(server.port(), 0) << "aiosmtpd did not start:\n" << server.log();
    const auto d = certificate("smtp://localhost", server.port(), kLong);
    EXPECT_EQ(d.subject, "localhost");
    // A second probe by address instead of by name has to find the same certificate, which the
    // equal serial numbers show.
    EXPECT_EQ(d.serial, certificate("smtp://127.0.0.1", server.port(), kLong).serial);
    EXPECT_EQ(d.not_after, p.valid.not_after());
    EXPECT_TRUE(d.trusted) << d.trust_error.value_or("");
}

TEST(Starttls, ARealSmtpServerOnTheSubmissionPort) {
    const auto address = random_loopback();
    Aiosmtpd server(chain_for(address), address, 587);
    // Here 0 most likely means that the port could not be bound, so the test is skipped with the
    // child's own words.
    if (server.port() == 0) {
        GTEST_SKIP() << "aiosmtpd cannot listen on port 587 here:\n" << server.log();
    }
    // The address without a scheme again, this time against a complete SMTP implementation and not
    // a scripted one.
    const auto d = certificate(address, 587, kLong);
    EXPECT_TRUE(d.trusted) << d.trust_error.value_or("");
    EXPECT_EQ(d.protocol, "TLSv1.3");
}

}  // namespace
