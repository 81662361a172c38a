#pragma once
// Protocol upgrades before TLS: mail, file, directory, chat and database servers speak their own
// protocol in the clear until the client asks them to start TLS (STARTTLS and its kin). The
// probe runs one of these exchanges on each of its connections before its handshake, chosen by
// the scheme a host text starts with ("smtp://mail.example.com") or else by the port.
//
// Every read waits at most the probe's time-out and never past the connection's deadline; every
// answer the server sends is held to 64 KB; every refusal, silence or stray answer ends the
// exchange with a text a person can read.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kit/net/socket.h"

namespace kit::net {

enum class Upgrade { none, smtp, imap, pop3, ftp, ldap, xmpp, postgres };

// The largest answer a server may send in one step of an exchange.
inline constexpr std::size_t MAX_ANSWER = std::size_t{64} * 1024;

// The name a client gives itself in SMTP's EHLO: reserved (RFC 2606), so it names no machine
// and tells the server nothing about this one.
inline constexpr std::string_view EHLO_NAME = "tidemark.invalid";

// The upgrade a scheme names ("smtp", "imap", "pop3", "ftp", "ldap", "xmpp", "postgres" and
// "postgresql"); none for any other text. Lower case only: host texts are lower-cased first.
std::optional<Upgrade> upgrade_of_scheme(std::string_view scheme);

// The scheme's own port when the host text names none: 25, 143, 110, 21, 389, 5222, 5432.
int default_port(Upgrade upgrade);

// The scheme at the front of a host text ("smtp" of "smtp://mail.example.com"), when it is one
// of the schemes above; empty otherwise.
std::string_view scheme_of(std::string_view host);

// What to speak on a port: the scheme's upgrade when there is one, else the port's own (25 and
// 587 SMTP, 143 IMAP, 110 POP3, 21 FTP, 389 LDAP, 5222 XMPP, 5432 PostgreSQL). The ports that
// start with TLS (465, 993, 995, 636, 5223) get none whatever the scheme says: TLS from the
// first byte, as on any other port.
Upgrade upgrade_for(std::optional<Upgrade> by_scheme, int port);

// Runs the exchange on a connected socket, leaving it ready for the TLS handshake. `name` is the
// host the connection is for (XMPP's stream names it). Each read waits at most `timeout`
// seconds and not past `deadline`. Returns false with the reason in `error`.
bool starttls(Upgrade upgrade, sock::Native fd, const std::string& name, double timeout,
              std::chrono::steady_clock::time_point deadline, std::string& error);

}  // namespace kit::net
