#pragma once
// Many hosts at once: the pieces of text that should each name a host (typed or pasted into the
// window's entry, or read from a text or CSV file), and adding them to a watch list in one go with
// one verdict per piece. The window's paste and its "Import..." button, and the command line's
// `import`, read and judge the same way.
//
// Qt-free; it links the host cleaning of kit/net and nothing else.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/json.h"

namespace tidemark {

// One piece of input that should name a host: the line it came from (from 1) and its text as
// given, trimmed.
struct HostLine {
    std::size_t line = 0;
    std::string text;
    bool operator==(const HostLine&) const = default;
};

// Text typed or pasted into the entry: pieces separated by line breaks, commas or blanks. Blanks
// separate pieces only where one of the words looks like a host or a URL (it holds a dot, a colon
// or a slash): "a.example b.example" is two pieces, "not a host!!" one, which then names no host.
std::vector<HostLine> split_hosts(std::string_view text);

// A text or CSV file, as `import` reads it. A UTF-8 byte-order mark is skipped; line ends may be
// LF or CR LF; blank lines and lines whose first non-blank character is '#' are skipped.
// - When the first line kept holds a comma, the file is CSV (RFC 4180: quoted fields may hold
//   commas, doubled quotes and line breaks). If a field of that first line is named host,
//   hostname, domain or url (in any case), that line is the header and the first such column of
//   every later line is read; otherwise the first column of every line, that line included.
// - Otherwise every line is one piece: a host, or a URL whose host is taken.
std::vector<HostLine> read_host_file(std::string_view content);

inline constexpr std::string_view NOT_A_HOST = "That does not look like a host name.";

// The refusal of a host past the list's capacity.
std::string full_list_message(std::size_t limit);

// The host a piece names in its normal form (clean_host), or empty text when it names none
// (kit::net::is_host).
std::string host_of(std::string_view piece);

// The key hosts compare by: the name part without regard to case.
std::string host_key(std::string_view host);

struct Refused {
    HostLine piece;
    std::string reason;  // NOT_A_HOST or the full-list message
};

// What became of a batch of pieces.
struct HostBatch {
    std::vector<std::string> added;    // cleaned hosts, in input order
    std::vector<std::string> already;  // cleaned hosts already watched, or named twice in the input
    std::vector<Refused> refused;      // not a host, or past the capacity
};

// Judges `pieces` in order against the watch database `db` (as on disk) and appends an asset
// entry ({"host", "added": `added_date`}) to its `assets` for each new host, while the list holds
// fewer than `limit`. `db` must have an `assets` list.
HostBatch add_hosts(kit::Json& db, const std::vector<HostLine>& pieces, std::string_view added_date,
                    std::size_t limit);

// One line for a batch: "Added 12; 2 already watched; 1 refused: not a host!! (That does not
// look like a host name.)". The refused pieces are named, the first few of them.
std::string batch_message(const HostBatch& batch);

}  // namespace tidemark
