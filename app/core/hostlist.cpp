/*
 * Turns typed text and imported files into numbered pieces, and adds the hosts among them to the
 * asset list of a JSON database. The import readers yield bytes up to a cap, read_host_file or
 * split_hosts cuts text into pieces, add_hosts sorts the pieces into added, already watched and
 * refused, and batch_message sums that up. Hosts are stored as host_of returns them but compared
 * by host_key, so later_spellings and add_hosts agree on which spellings are one host.
 */
#include "app/core/hostlist.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <unordered_map>
#include <utility>

#include "kit/base/text.h"
#include "kit/net/host.h"

namespace tidemark {

using kit::Json;

namespace {

inline constexpr std::array<std::string_view, 4> HOST_COLUMNS{"host", "hostname", "domain", "url"};
// A batch message names this many refused pieces; the rest are counted.
inline constexpr std::size_t NAMED_REFUSALS = 3;
inline constexpr std::size_t SHOWN_CHARS = 40;

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

using kit::lower;

// Lines and fields are trimmed of every ASCII white space.
std::string_view trim(std::string_view s) {
    return kit::trim(s, " \t\r\n\f\v");
}

// A line that holds nothing to read: blank, or a comment.
bool skipped(std::string_view line) {
    const std::string_view t = trim(line);
    return t.empty() || t.front() == '#';
}

// Reads a file line by line; `at` is the start of the next line.
class Lines {
  public:
    explicit Lines(std::string_view content) : s_(content) {
        // A UTF-8 byte order mark would otherwise stick to the first field, and a header such as
        // "host" would not be recognised.
        if (s_.starts_with("\xEF\xBB\xBF")) {
            s_.remove_prefix(3);
        }
    }
    bool done() const { return at_ >= s_.size(); }
    std::size_t number() const { return number_; }
    // The next line without its line end.
    std::string_view peek() const {
        // find gives npos on a last line without a line break; min turns that into the end of the
        // text. The position stays put, so the caller moves on with skip() or record().
        const std::size_t end = std::min(s_.find('\n', at_), s_.size());
        std::string_view line = s_.substr(at_, end - at_);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        return line;
    }
    void skip() {
        const std::size_t end = s_.find('\n', at_);
        at_ = end == std::string_view::npos ? s_.size() : end + 1;
        ++number_;
    }
    // One CSV record from the start of the current line (it may run over several lines when a
    // quoted field holds a line break).
    std::vector<std::string> record() {
        // A small state machine over single characters. The line `"a ""b""",c` gives two fields:
        // `a "b"` and `c`.
        std::vector<std::string> fields;
        std::string field;
        bool quoted = false;      // inside quotes
        bool was_quoted = false;  // this field was a quoted one: blanks after it are dropped
        while (at_ < s_.size()) {
            const char c = s_[at_++];
            if (quoted) {
                // A doubled quote inside quotes stands for one quote character; the second is
                // stepped over so that it does not close the field.
                if (c == '"' && at_ < s_.size() && s_[at_] == '"') {
                    field += '"';
                    ++at_;
                } else if (c == '"') {
                    quoted = false;
                } else {
                    // Line breaks inside quotes are counted here and the one that ends the record
                    // after the loop, so number() is right for the next record.
                    number_ += c == '\n' ? 1 : 0;
                    field += c;
                }
            } else if (c == '"' && trim(field).empty() && !was_quoted) {
                // Blanks before an opening quote are dropped. A quote after other text, as in a"b,
                // does not get here and stays an ordinary character.
                field.clear();
                quoted = was_quoted = true;
            } else if (c == ',') {
                fields.push_back(std::string(was_quoted ? field : trim(field)));
                field.clear();
                was_quoted = false;
            } else if (c == '\n') {
                break;
            } else if (!was_quoted) {
                // The '\r' of a "\r\n" line end lands here too and goes when the field is trimmed.
                field += c;
            }
        }
        ++number_;
        // The last field has no comma after it, so it is stored here, whether a line break or the
        // end of the text stopped the loop.
        fields.push_back(std::string(was_quoted ? field : trim(field)));
        return fields;
    }

  private:
    // A view only: the text given to the constructor must outlive this object.
    std::string_view s_;
    std::size_t at_ = 0;
    std::size_t number_ = 1;
};

// The column a header line names, if any.
std::optional<std::size_t> host_column(const std::vector<std::string>& header) {
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string name = lower(trim(header[i]));
        if (std::find(HOST_COLUMNS.begin(), HOST_COLUMNS.end(), name) != HOST_COLUMNS.end()) {
            return i;
        }
    }
    return std::nullopt;
}

std::vector<HostLine> read_csv(Lines& lines) {
    std::vector<HostLine> out;
    std::optional<std::size_t> column;
    bool first = true;
    while (!lines.done()) {
        // Lines are tested only between records, so a '#' line inside a quoted field stays part of
        // that field.
        if (skipped(lines.peek())) {
            lines.skip();
            continue;
        }
        // Taken before record() moves the count on, so a record over several lines is known by its
        // first.
        const std::size_t number = lines.number();
        const std::vector<std::string> fields = lines.record();
        if (first) {
            first = false;
            column = host_column(fields);
            if (column) {
                continue;  // the header
            }
            // Without a header the first column is used, and this first record falls through to be
            // read as data.
            column = 0;
        }
        // A record too short for the column gives an empty piece rather than none, so its line
        // number is kept and batch_message can name it by that.
        const std::string_view text = *column < fields.size() ? trim(fields[*column]) : "";
        out.push_back({number, std::string(text)});
    }
    return out;
}

// A refused piece as a message names it: control characters as '?', cut after
// SHOWN_CHARS characters with an ellipsis.
std::string shown(std::string_view text) {
    return kit::printable(kit::shorten(text, SHOWN_CHARS + 1, "\u2026"));
}

}  // namespace

// Commas and line ends always separate pieces, but blanks do so only when some word in the segment
// has a '.', ':' or '/'. So "a.com b.org" gives two pieces, while "my host" stays one and is
// judged and named whole.
std::vector<HostLine> split_hosts(std::string_view text) {
    std::vector<HostLine> out;
    std::size_t line = 1;
    const auto segment = [&](std::string_view seg) {
        seg = trim(seg);
        if (seg.empty()) {
            return;
        }
        std::vector<std::string_view> words;
        bool hosty = false;
        std::size_t start = 0;
        // The index runs one past the last character so that the last word is closed too; the loop
        // over the whole text below does the same for its last segment.
        for (std::size_t i = 0; i <= seg.size(); ++i) {
            if (i == seg.size() || blank(seg[i])) {
                if (i > start) {
                    const std::string_view w = seg.substr(start, i - start);
                    hosty = hosty || w.find_first_of(".:/") != std::string_view::npos;
                    words.push_back(w);
                }
                start = i + 1;
            }
        }
        if (words.size() > 1 && hosty) {
            for (const std::string_view w : words) {
                out.push_back({line, std::string(w)});
            }
        } else {
            out.push_back({line, std::string(seg)});
        }
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ',' || text[i] == '\n' || text[i] == '\r') {
            segment(text.substr(start, i - start));
            start = i + 1;
            // Only '\n' counts, so "\r\n" is one line; the empty segment between the two is
            // dropped. The count rises after the segment is stored, which keeps the piece on its
            // own line.
            line += i < text.size() && text[i] == '\n' ? 1 : 0;
        }
    }
    return out;
}

std::vector<HostLine> read_host_file(std::string_view content) {
    // Declared out here because content may come to view it, and the line reader then views
    // content until the end of the function.
    std::string decoded;
    if (content.starts_with("\xFF\xFE") || content.starts_with("\xFE\xFF")) {
        // The two mark bytes are cut off first. The flag is true for FE FF, the big-endian mark.
        decoded = kit::utf8_from_utf16(content.substr(2), content.front() == '\xFE');
        content = decoded;
    }
    Lines lines(content);
    while (!lines.done() && skipped(lines.peek())) {
        lines.skip();
    }
    // The first line that is neither blank nor a comment decides for the whole file: with a comma
    // it is CSV, without one each line is a piece. It is only peeked at, so read_csv still sees it
    // as its first record.
    if (!lines.done() && lines.peek().find(',') != std::string_view::npos) {
        return read_csv(lines);
    }
    if (!lines.done() && host_column({std::string(lines.peek())})) {
        lines.skip();  // the header of a one-column CSV file
    }
    std::vector<HostLine> out;
    // Skipping in the loop step keeps number() on the peeked line throughout the body.
    for (; !lines.done(); lines.skip()) {
        const std::string_view line = lines.peek();
        if (!skipped(line)) {
            out.push_back({lines.number(), std::string(trim(line))});
        }
    }
    return out;
}

namespace {

// The result starts out fresh, so bytes gathered before a failure are not handed on.
ImportBytes not_read(ImportBytes::Outcome outcome, std::string reason = {}) {
    ImportBytes out;
    out.outcome = outcome;
    out.reason = std::move(reason);
    return out;
}

// Reads `in` to its end, up to MAX_IMPORT_BYTES.
ImportBytes read_capped(std::istream& in) {
    ImportBytes out;
    std::array<char, std::size_t{1} << 16> chunk{};
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last read usually falls short and puts the stream in a failed state, yet gcount()
        // still tells how many bytes came, so they are appended before the loop tests the stream.
        out.bytes.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
        // Tested after each chunk, so at most one chunk beyond the limit is ever held, even for an
        // endless stream.
        if (out.bytes.size() > MAX_IMPORT_BYTES) {
            return not_read(ImportBytes::Outcome::too_large);
        }
    }
    // Reaching the end also sets the fail bit, so only bad() marks a real read error.
    if (in.bad()) {
        return not_read(ImportBytes::Outcome::failed);
    }
    return out;
}

}  // namespace

ImportBytes read_import_stream(std::istream& in) {
    // A stream of the C++ library may throw from deep inside a read; none gets past here.
    try {
        return read_capped(in);
    } catch (const std::exception& e) {
        return not_read(ImportBytes::Outcome::failed, e.what());
    }
}

ImportBytes read_import_file(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    using Outcome = ImportBytes::Outcome;
    std::error_code ec;
    const fs::file_status kind = fs::status(path, ec);
    if (ec) {
        return not_read(Outcome::failed, ec.message());
    }
    // On some systems a folder opens like a file and fails only when read, so it is told apart
    // beforehand.
    if (fs::is_directory(kind)) {
        return not_read(Outcome::folder);
    }
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            return not_read(Outcome::failed, std::strerror(errno));
        }
        // The size is known ahead only for a regular file, which can then be refused unread. Pipes
        // and the like, and a file that grows meanwhile, are still held to the limit by
        // read_capped.
        if (fs::is_regular_file(kind)) {
            const auto size = fs::file_size(path, ec);
            if (!ec && size > MAX_IMPORT_BYTES) {
                return not_read(Outcome::too_large);
            }
        }
        return read_capped(file);
    } catch (const std::exception& e) {
        return not_read(Outcome::failed, e.what());
    }
}

std::string full_list_message(std::size_t limit) {
    return "The watch list is full: it holds " + std::to_string(limit) +
           " hosts. Remove one to add another.";
}

// Gives the form in which a host is stored, or an empty string when the piece is not a host;
// callers must test for that.
std::string host_of(std::string_view piece) {
    std::string host = kit::net::clean_host(lower(trim(piece)));
    return kit::net::is_host(host) ? host : std::string();
}

// The key is for comparing, not for storing or showing. Text that is not a host still gets one,
// trimmed and in lower case, so odd entries already in the list can be compared as well.
std::string host_key(std::string_view host) {
    const std::string cleaned = kit::net::clean_host(host);
    if (!kit::net::is_host(cleaned)) {
        return lower(trim(host));
    }
    const kit::net::Endpoint at = kit::net::split_port(cleaned);
    // The scheme is part of the key, so one name with and without a scheme makes two keys.
    std::string key = at.scheme.empty() ? std::string() : at.scheme + "://";
    // A colon within the name means an IPv6 address; the brackets keep its last group apart from a
    // port, as in [::1]:8443.
    if (at.name.find(':') != std::string::npos) {
        key += "[" + lower(at.name) + "]";
    } else {
        std::string_view name = at.name;
        // The final dot only marks the DNS root, so "example.com." and "example.com" share a key.
        if (name.ends_with('.')) {
            name.remove_suffix(1);
        }
        // UTS #46 maps case, width and composition, so every spelling of a name meets in one.
        key += lower(kit::net::to_ascii(name).value_or(std::string(name)));
    }
    // The port a connection would take when none is written.
    const int usual = at.scheme.empty() ? kit::net::split_port("x").port
                                        : kit::net::split_port(at.scheme + "://x").port;
    // The usual port comes from splitting the stand-alone name "x", with the same scheme if there
    // is one. A written port equal to it is left out, so both ways of writing the host meet.
    if (at.port != usual) {
        key += ":" + std::to_string(at.port);
    }
    return key;
}

std::string already_watched_as(std::string_view listed) {
    return "already watched as " + std::string(listed);
}

std::vector<SameHost> later_spellings(const Json& db) {
    std::vector<SameHost> out;
    // Reading a missing key from a const Json is not allowed, so contains() has to come before the
    // index.
    if (!db.is_object() || !db.contains("assets") || !db["assets"].is_array()) {
        return out;
    }
    std::unordered_map<std::string, std::string> first;
    for (const Json& entry : db["assets"]) {
        const Json* host = entry.is_object() && entry.contains("host") ? &entry["host"] : nullptr;
        if (host == nullptr || !host->is_string()) {
            continue;
        }
        const auto& text = host->get_ref<const std::string&>();
        // emplace leaves an existing key alone, so the map keeps the spelling listed first. With
        // texts A, B, A under one key, B is reported against A, and the second A is not, being the
        // same text.
        const auto [it, fresh] = first.emplace(host_key(text), text);
        if (!fresh && it->second != text) {
            out.push_back({text, it->second});
        }
    }
    return out;
}

HostBatch add_hosts(Json& db, const std::vector<HostLine>& pieces, std::string_view added_date,
                    std::size_t limit) {
    // On a database without this key the index creates a null value, which counts as size 0 and
    // becomes an array at the first push_back.
    Json& assets = db["assets"];
    // Each key with the spelling that holds it: the listed text, or a piece added before.
    std::unordered_map<std::string, std::string> watched;
    watched.reserve(assets.size() + pieces.size());
    for (const Json& entry : assets) {
        const Json* host = entry.is_object() && entry.contains("host") ? &entry["host"] : nullptr;
        if (host != nullptr && host->is_string()) {
            const auto& text = host->get_ref<const std::string&>();
            watched.emplace(host_key(text), text);
        }
    }
    // Counts every entry, also those without a usable host, so they take up room under the limit
    // too.
    std::size_t count = assets.size();
    HostBatch batch;
    for (const HostLine& piece : pieces) {
        std::string host = host_of(piece.text);
        if (host.empty()) {
            batch.refused.push_back({piece, std::string(NOT_A_HOST)});
        } else if (const auto it = watched.find(host_key(host)); it != watched.end()) {
            // The same text (in any case) is the host again; any other is a second spelling.
            if (kit::net::clean_host(it->second) == host) {
                batch.already.push_back(std::move(host));
            } else {
                batch.refused.push_back({piece, already_watched_as(it->second)});
            }
        } else if (count >= limit) {
            // Tested after the lookup, so a watched host is still recognised when the list is
            // full. With a limit of 3 and two entries, three new hosts give one added and two
            // refused here.
            batch.refused.push_back({piece, full_list_message(limit)});
        } else {
            // Recorded at once, so a repeat later in the same batch is found like a listed host.
            watched.emplace(host_key(host), host);
            assets.push_back(Json{{"host", host}, {"added", added_date}});
            ++count;
            // The move comes last because the lines above still read host.
            batch.added.push_back(std::move(host));
        }
    }
    return batch;
}

std::string batch_message(const HostBatch& batch) {
    std::string out = "Added " + std::to_string(batch.added.size());
    if (!batch.already.empty()) {
        out += "; " + std::to_string(batch.already.size()) + " already watched";
    }
    if (!batch.refused.empty()) {
        out += "; " + std::to_string(batch.refused.size()) + " refused: ";
        // Five refusals give "5 refused: ", three of them with their reasons, then an ellipsis for
        // the rest.
        for (std::size_t i = 0; i < batch.refused.size() && i < NAMED_REFUSALS; ++i) {
            const Refused& r = batch.refused[i];
            out += i > 0 ? ", " : "";
            out +=
                r.piece.text.empty() ? "line " + std::to_string(r.piece.line) : shown(r.piece.text);
            out += " (" + r.reason + ")";
        }
        if (batch.refused.size() > NAMED_REFUSALS) {
            out += ", \u2026";
        }
    }
    return out;
}

}  // namespace tidemark
