#pragma once
// Many hosts at once: the pieces of text that should each name a host (typed or pasted into the
// window's entry, or read from a text or CSV file), and adding them to a watch list in one go with
// one verdict per piece. The window's paste and its "Import..." button, and the command line's
// `import`, read and judge the same way.
//
// Qt-free; it links the host cleaning of kit/net and nothing else.

#include <cstddef>
#include <filesystem>
#include <iosfwd>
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

// A text or CSV file, as `import` reads it. It is UTF-8, or UTF-16 when it starts with that
// byte-order mark (little- or big-endian: what Windows PowerShell 5 writes with `>`); a UTF-8
// byte-order mark is skipped; line ends may be LF or CR LF; blank lines and lines whose first
// non-blank character is '#' are skipped.
// - When the first line kept holds a comma, the file is CSV (RFC 4180: quoted fields may hold
//   commas, doubled quotes and line breaks). If a field of that first line is named host,
//   hostname, domain or url (in any case), that line is the header and the first such column of
//   every later line is read; otherwise the first column of every line, that line included.
// - Otherwise every line is one piece: a host, or a URL whose host is taken. A first line that is
//   exactly one of those column names (in any case, once trimmed) is the header of a CSV file
//   of one column, not a host.
std::vector<HostLine> read_host_file(std::string_view content);

// The most an import file may hold: a list of hosts, not a disk image handed by mistake.
inline constexpr std::size_t MAX_IMPORT_BYTES = std::size_t{64} << 20;

// The bytes of an import file, read the same way by `import` and the window's Import: a regular
// file, a pipe or a device alike, and never more than MAX_IMPORT_BYTES (a regular file larger
// than that is refused before it is read).
struct ImportBytes {
    enum class Outcome { read, folder, too_large, failed };
    Outcome outcome = Outcome::read;
    std::string bytes;   // when read
    std::string reason;  // when failed: the system's words, when it gave any
};
ImportBytes read_import_file(const std::filesystem::path& path);
// The same from a stream that is already open (standard input).
ImportBytes read_import_stream(std::istream& in);

inline constexpr std::string_view NOT_A_HOST = "That does not look like a host name.";

// The refusal of a host past the list's capacity.
std::string full_list_message(std::size_t limit);

// The host a piece names in its normal form (clean_host), or empty text when it names none
// (kit::net::is_host).
std::string host_of(std::string_view piece);

// The key hosts compare by, so one endpoint is one entry: the name's A-label in lower case (NFC
// and NFD spellings, full-width letters and the "xn--" form are one name), without one trailing
// dot, and without the default port (443, or an upgrade scheme's own: "smtp://host:25" is
// "smtp://host"). An IPv6 literal keeps its brackets ("[::1]:443" is "[::1]"). Text that names
// no host is only lowered.
std::string host_key(std::string_view host);

// The refusal of a second spelling of a watched host: "already watched as HOST".
std::string already_watched_as(std::string_view listed);

// A hand-edited list may name one endpoint in several spellings: the first is watched, each later
// one is "same as" it and is left out of the pass and of the record reader.
struct SameHost {
    std::string host;     // the later spelling, as listed
    std::string same_as;  // the first spelling, as listed
};
std::vector<SameHost> later_spellings(const kit::Json& db);

struct Refused {
    HostLine piece;
    std::string reason;  // NOT_A_HOST or the full-list message
};

// What became of a batch of pieces.
struct HostBatch {
    std::vector<std::string> added;    // cleaned hosts, in input order
    std::vector<std::string> already;  // cleaned hosts already watched, or named twice in the input
    std::vector<Refused> refused;      // not a host, another spelling of a watched one (its reason
                                       // already_watched_as), or past the capacity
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
