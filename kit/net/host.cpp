#include <algorithm>
#include <array>
#include <cstdint>
#include <cwctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/text.h"
#include "kit/net/host.h"
#include "kit/net/socket.h"
#include "kit/net/starttls.h"
#include "kit/platform/net/idn.h"

namespace kit::net {
namespace {

// ---- host text -------------------------------------------------------------------------------

// White space as Unicode defines it, so a host pasted with a no-break space or an ideographic
// space around it is trimmed like one typed with blanks.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t to_lower(char32_t c) {
    if (c < 0x80) {
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    }
    return platform::lower_case(c);
}

std::u32string_view trim(std::u32string_view s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<int> parse_port(std::string_view digits) {
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    int port = 0;
    for (const char c : digits) {
        port = port * 10 + (c - '0');
    }
    return port >= 1 && port <= 65535 ? std::optional<int>(port) : std::nullopt;
}

// ---- address literals ------------------------------------------------------------------------

using Bytes = std::array<std::uint8_t, 16>;

// Four decimal octets, each 0-255 without leading zeros: the only IPv4 form accepted, since
// "010.0.0.1" and "10.1" mean different addresses to different parsers.
std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view s) {
    std::array<std::uint8_t, 4> out{};
    for (size_t part = 0; part < 4; ++part) {
        const size_t dot = part < 3 ? s.find('.') : s.size();
        if (dot == std::string_view::npos) {
            return std::nullopt;
        }
        const auto octet = s.substr(0, dot);
        if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0') ||
            !std::all_of(octet.begin(), octet.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        int value = 0;
        for (const char c : octet) {
            value = value * 10 + (c - '0');
        }
        if (value > 255) {
            return std::nullopt;
        }
        out[part] = static_cast<std::uint8_t>(value);
        s.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return s.empty() ? std::optional(out) : std::nullopt;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Groups of one to four hex digits, "::" at most once and standing for at least one group, an
// IPv4 dotted quad allowed as the last 32 bits, and a zone ("%eth0") after it all.
std::optional<Bytes> parse_v6(std::string_view s) {
    if (const auto pct = s.find('%'); pct != std::string_view::npos) {
        const auto zone = s.substr(pct + 1);
        if (zone.empty() || zone.find_first_of("%/") != std::string_view::npos) {
            return std::nullopt;
        }
        s = s.substr(0, pct);
    }
    const auto parse_groups = [](std::string_view part, std::vector<std::uint16_t>& groups,
                                 bool allow_v4) {
        if (part.empty()) {
            return true;
        }
        size_t start = 0;
        for (;;) {
            const size_t colon = part.find(':', start);
            const auto g =
                part.substr(start, colon == std::string_view::npos ? part.npos : colon - start);
            if (colon == std::string_view::npos && allow_v4 && g.find('.') != g.npos) {
                const auto v4 = parse_v4(g);
                if (!v4) {
                    return false;
                }
                groups.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
                groups.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
                return true;
            }
            if (g.empty() || g.size() > 4) {
                return false;
            }
            int value = 0;
            for (const char c : g) {
                const int h = hex_value(c);
                if (h < 0) {
                    return false;
                }
                value = value * 16 + h;
            }
            groups.push_back(static_cast<std::uint16_t>(value));
            if (colon == std::string_view::npos) {
                return true;
            }
            start = colon + 1;
        }
    };
    std::vector<std::uint16_t> head, tail;
    const size_t gap = s.find("::");
    if (gap == std::string_view::npos) {
        if (!parse_groups(s, head, true) || head.size() != 8) {
            return std::nullopt;
        }
    } else {
        const auto left = s.substr(0, gap);
        const auto right = s.substr(gap + 2);
        if (right.find("::") != std::string_view::npos || !parse_groups(left, head, false) ||
            !parse_groups(right, tail, true) || head.size() + tail.size() > 7) {
            return std::nullopt;
        }
    }
    Bytes out{};
    for (size_t i = 0; i < head.size(); ++i) {
        out[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xFF);
    }
    for (size_t i = 0; i < tail.size(); ++i) {
        const size_t at = 16 - 2 * (tail.size() - i);
        out[at] = static_cast<std::uint8_t>(tail[i] >> 8);
        out[at + 1] = static_cast<std::uint8_t>(tail[i] & 0xFF);
    }
    return out;
}

// ---- the special-purpose blocks --------------------------------------------------------------

struct Block {
    Bytes prefix;
    int bits;
};

constexpr Bytes v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {a, b, c, d};
}

constexpr Bytes v6(std::uint16_t a, std::uint16_t b = 0, std::uint16_t c = 0, std::uint16_t d = 0,
                   std::uint16_t e = 0) {
    return {static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a & 0xFF),
            static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b & 0xFF),
            static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c & 0xFF),
            static_cast<std::uint8_t>(d >> 8), static_cast<std::uint8_t>(d & 0xFF),
            static_cast<std::uint8_t>(e >> 8), static_cast<std::uint8_t>(e & 0xFF)};
}

// IPv4: the blocks of IANA's IPv4 Special-Purpose Address Registry marked not globally
// reachable, less 100.64.0.0/10 (shared address space: carrier NAT, not a private network),
// with loopback, link-local, multicast and the reserved 240.0.0.0/4.
constexpr std::array V4_INTERNAL{
    Block{v4(0, 0, 0, 0), 8},       Block{v4(10, 0, 0, 0), 8},     Block{v4(127, 0, 0, 0), 8},
    Block{v4(169, 254, 0, 0), 16},  Block{v4(172, 16, 0, 0), 12},  Block{v4(192, 0, 0, 0), 24},
    Block{v4(192, 0, 2, 0), 24},    Block{v4(192, 168, 0, 0), 16}, Block{v4(198, 18, 0, 0), 15},
    Block{v4(198, 51, 100, 0), 24}, Block{v4(203, 0, 113, 0), 24}, Block{v4(224, 0, 0, 0), 4},
    Block{v4(240, 0, 0, 0), 4},  // 255.255.255.255 lies inside
};
// Inside those, the registry marks these globally reachable (PCP and TURN anycast).
constexpr std::array V4_GLOBAL{Block{v4(192, 0, 0, 9), 32}, Block{v4(192, 0, 0, 10), 32}};

// IPv6: everything the IPv6 address space registry lists as reserved by the IETF (all but
// 2000::/3, fc00::/7, fe80::/10, fec0::/10 and ff00::/8; ::1, :: and 64:ff9b::/96 lie there),
// then the unique-local, link-local and multicast blocks, then the blocks inside 2000::/3 that
// the special-purpose registry marks not globally reachable.
constexpr std::array V6_INTERNAL{
    Block{v6(0x0000), 8},          Block{v6(0x0100), 8},  Block{v6(0x0200), 7},
    Block{v6(0x0400), 6},          Block{v6(0x0800), 5},  Block{v6(0x1000), 4},
    Block{v6(0x4000), 3},          Block{v6(0x6000), 3},  Block{v6(0x8000), 3},
    Block{v6(0xa000), 3},          Block{v6(0xc000), 3},  Block{v6(0xe000), 4},
    Block{v6(0xf000), 5},          Block{v6(0xf800), 6},  Block{v6(0xfe00), 9},
    Block{v6(0xfc00), 7},          Block{v6(0xfe80), 10}, Block{v6(0xff00), 8},
    Block{v6(0x2001), 23},          // IETF protocol assignments (with the exceptions below)
    Block{v6(0x2001, 0x0db8), 32},  // documentation
    Block{v6(0x3fff), 20},          // documentation
    Block{v6(0x5f00), 16},          // segment routing SIDs
};
constexpr std::array V6_GLOBAL{
    Block{v6(0x2001, 0x0003), 32},          // AMT
    Block{v6(0x2001, 0x0004, 0x0112), 48},  // AS112-v6
    Block{v6(0x2001, 0x0020), 28},          // ORCHIDv2
    Block{v6(0x2001, 0x0030), 28},          // DRIP
};

bool in_block(const Bytes& a, const Block& b) {
    const int whole = b.bits / 8;
    for (int i = 0; i < whole; ++i) {
        if (a[static_cast<size_t>(i)] != b.prefix[static_cast<size_t>(i)]) {
            return false;
        }
    }
    const int rest = b.bits % 8;
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a[static_cast<size_t>(whole)] & mask) == (b.prefix[static_cast<size_t>(whole)] & mask);
}

template <size_t N>
bool in_any(const Bytes& a, const std::array<Block, N>& blocks) {
    return std::any_of(blocks.begin(), blocks.end(),
                       [&](const Block& b) { return in_block(a, b); });
}

bool internal_v4(const Bytes& a) {
    return in_any(a, V4_INTERNAL) && !in_any(a, V4_GLOBAL);
}

bool internal_v6(const Bytes& a) {
    // ::ffff:a.b.c.d is an IPv4 address in IPv6 clothing: judge the IPv4 address.
    static constexpr Bytes MAPPED{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (in_block(a, Block{MAPPED, 96})) {
        return internal_v4(Bytes{a[12], a[13], a[14], a[15]});
    }
    // The three anycast addresses 2001:1::1 to 2001:1::3 are globally reachable.
    static constexpr Bytes ANYCAST = v6(0x2001, 0x0001);
    if (in_block(a, Block{ANYCAST, 64}) &&
        std::all_of(a.begin() + 8, a.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
        a[15] >= 1 && a[15] <= 3) {
        return false;
    }
    return in_any(a, V6_INTERNAL) && !in_any(a, V6_GLOBAL);
}

// ---- the host rule -----------------------------------------------------------------------

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool digits_only(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// RFC 1035's limits (63 per label, 253 for the name written without its final dot). A last
// label of digits alone is no name (RFC 3696, 2): "10.1" or "010.0.0.1" is an address in a form
// that parsers read differently, and "1234" one that the resolver takes for 0.0.4.210.
bool host_name(std::string_view name) {
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > 253) {
        return false;
    }
    std::string_view last;
    for (std::string_view rest = name;;) {
        const auto dot = rest.find('.');
        last = rest.substr(0, dot);
        if (last.empty() || last.size() > 63 || !std::all_of(last.begin(), last.end(), name_char)) {
            return false;
        }
        if (dot == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    return !digits_only(last);
}

// An IPv6 literal with at most a plain zone name ("%eth0") behind it.
bool v6_literal(std::string_view inside) {
    if (const auto pct = inside.find('%'); pct != std::string_view::npos) {
        const auto zone = inside.substr(pct + 1);
        if (!std::all_of(zone.begin(), zone.end(),
                         [](char c) { return name_char(c) || c == '.'; })) {
            return false;
        }
    }
    return parse_v6(inside).has_value();
}

}  // namespace

bool is_host(std::string_view cleaned) {
    // An upgrade scheme in front ("smtp://") says what to speak; the host is what follows it.
    if (const auto scheme = scheme_of(cleaned); !scheme.empty()) {
        cleaned.remove_prefix(scheme.size() + 3);
    }
    std::string_view name = cleaned;
    std::optional<std::string_view> port;
    if (cleaned.starts_with('[')) {
        const auto close = cleaned.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        const auto after = cleaned.substr(close + 1);
        if (!after.empty() && (!after.starts_with(':') || !parse_port(after.substr(1)))) {
            return false;
        }
        return v6_literal(cleaned.substr(1, close - 1));
    }
    if (const auto colon = cleaned.find(':'); colon != std::string_view::npos) {
        name = cleaned.substr(0, colon);
        port = cleaned.substr(colon + 1);
    }
    if (port && !parse_port(*port)) {
        return false;
    }
    if (parse_v4(name).has_value() || host_name(name)) {
        return true;
    }
    // A name in another script counts when libidn2 takes it and its A-label form is a host name
    // (the length limits hold for the form DNS carries).
    const auto ascii = to_ascii(name);
    return ascii && *ascii != name && host_name(*ascii);
}

std::string host_key(std::string_view host) {
    return kit::lower(host);
}

std::string clean_host(std::optional<std::string_view> raw) {
    if (!raw) {
        return {};
    }
    std::u32string text(trim(decode_utf8(*raw)));
    std::transform(text.begin(), text.end(), text.begin(), to_lower);
    for (const std::u32string_view prefix : {U"https://", U"http://"}) {
        if (std::u32string_view(text).starts_with(prefix)) {
            text.erase(0, prefix.size());
        }
    }
    // A scheme that names a protocol upgrade stays in front; the rest is cleaned as any host.
    std::string scheme;
    if (const auto sep = text.find(U"://"); sep != std::u32string::npos) {
        const auto name = encode_utf8(std::u32string_view(text).substr(0, sep));
        if (upgrade_of_scheme(name)) {
            scheme = name + "://";
            text.erase(0, sep + 3);
        }
    }
    text = text.substr(0, text.find(U'/'));
    text = text.substr(0, text.find(U'?'));
    const auto rest = encode_utf8(trim(text));
    return rest.empty() ? std::string() : scheme + rest;
}

Endpoint split_port(std::string_view host, int default_port) {
    if (const auto scheme = scheme_of(host); !scheme.empty()) {
        auto e = split_port(host.substr(scheme.size() + 3),
                            kit::net::default_port(*upgrade_of_scheme(scheme)));
        e.scheme = scheme;
        return e;
    }
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close != std::string_view::npos) {
            const auto inside = host.substr(1, close - 1);
            const auto after = host.substr(close + 1);
            if (after.empty()) {
                return {std::string(inside), default_port};
            }
            if (after.starts_with(':')) {
                if (const auto port = parse_port(after.substr(1))) {
                    return {std::string(inside), *port};
                }
            }
        }
        return {std::string(host), default_port};
    }
    // One colon only: a bare IPv6 literal has several and carries no port.
    const auto colon = host.find(':');
    if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
        if (const auto port = parse_port(host.substr(colon + 1))) {
            return {std::string(host.substr(0, colon)), *port};
        }
    }
    return {std::string(host), default_port};
}

std::optional<std::vector<std::uint8_t>> address_bytes(std::string_view literal) {
    if (const auto a = parse_v4(literal)) {
        return std::vector<std::uint8_t>(a->begin(), a->end());
    }
    if (literal.find(':') != std::string_view::npos) {
        if (const auto a = parse_v6(literal)) {
            return std::vector<std::uint8_t>(a->begin(), a->end());
        }
    }
    return std::nullopt;
}

namespace detail {

std::optional<bool> internal_bytes(const std::vector<std::uint8_t>& address) {
    Bytes a{};
    std::copy(address.begin(), address.begin() + std::min<std::ptrdiff_t>(std::ssize(address), 16),
              a.begin());
    if (address.size() == 4) {
        return internal_v4(a);
    }
    if (address.size() == 16) {
        return internal_v6(a);
    }
    return std::nullopt;
}

}  // namespace detail

std::optional<bool> is_internal_address(std::string_view literal) {
    const auto bytes = address_bytes(literal);
    return bytes ? detail::internal_bytes(*bytes) : std::nullopt;
}

Resolution system_resolve(std::string_view name) {
    Resolution out;
    std::vector<sock::Address> addresses;
    if (!sock::resolve(name, 443, addresses, out.error)) {
        return out;
    }
    for (const auto& a : addresses) {
        if (auto text = sock::literal_of(a); !text.empty()) {
            out.addresses.push_back(std::move(text));
        }
    }
    if (out.addresses.empty()) {
        out.error = "the name has no address";
    }
    return out;
}

std::optional<bool> is_internal(std::string_view host, const Resolver& resolve) {
    const auto typed = split_port(host).name;
    if (address_bytes(typed)) {
        return is_internal_address(typed);  // an address literal is not looked up
    }
    const auto name = to_ascii(typed);
    if (!name || name->empty()) {
        return std::nullopt;
    }
    const Resolution found = resolve(*name);
    if (!found.error.empty() || found.addresses.empty()) {
        return std::nullopt;
    }
    for (const auto& literal : found.addresses) {
        // A link-local address comes with its interface ("fe80::1%eth0"); the scope does not
        // change what the address is.
        const std::string_view address = std::string_view(literal).substr(0, literal.find('%'));
        if (is_internal_address(address).value_or(false)) {
            return true;
        }
    }
    return false;
}

}  // namespace kit::net
