// The layout writer behind layout_json.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/json.h"
#include "kit/base/text.h"

namespace kit {

namespace {

// The layout written straight from the document, in one pass: what dump(2, ' ', true) writes,
// with CR LF line ends. Saving a thousand hosts is mostly this and parsing, so it avoids
// dumping to one string and copying it into another, and checks the UTF-8 as it goes: a text
// that is not well-formed stops it (`valid()` false) so the caller can scrub and write again.
class LayoutWriter {
  public:
    explicit LayoutWriter(std::string& out) : out_(out) {}

    bool valid() const { return valid_; }

    void value(const Json& v, std::size_t indent) {
        switch (v.type()) {
            case Json::value_t::object:
            case Json::value_t::array:
                return container(v, indent);
            case Json::value_t::string:
                return string(v.get_ref<const std::string&>());
            case Json::value_t::boolean:
                out_ += v.get<bool>() ? "true" : "false";
                return;
            case Json::value_t::number_integer:
                return integer(v.get<std::int64_t>());
            case Json::value_t::number_unsigned:
                return integer(v.get<std::uint64_t>());
            case Json::value_t::null:
                out_ += "null";
                return;
            default:
                // Floats (nlohmann's shortest round-trip form) and the kinds we never store.
                out_ += v.dump(-1, ' ', true);
                return;
        }
    }

  private:
    static constexpr std::size_t STEP = 2;

    void newline(std::size_t indent) {
        out_ += "\r\n";
        out_.append(indent, ' ');
    }

    template <class Int>
    void integer(Int n) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, r.ptr);
    }

    // An object or an array: empty on one line, else one member or element a line.
    void container(const Json& v, std::size_t indent) {
        const bool object = v.is_object();
        if (v.empty()) {
            out_ += object ? "{}" : "[]";
            return;
        }
        out_ += object ? '{' : '[';
        bool first = true;
        for (auto it = v.begin(); it != v.end() && valid_; ++it) {
            if (!first) {
                out_ += ',';
            }
            first = false;
            newline(indent + STEP);
            if (object) {
                string(it.key());
                out_ += ": ";
            }
            value(*it, indent + STEP);
        }
        newline(indent);
        out_ += object ? '}' : ']';
    }

    void unit(std::uint32_t u) {
        static constexpr char HEX[] = "0123456789abcdef";
        const char esc[6] = {
            '\\',        'u', HEX[(u >> 12) & 0xF], HEX[(u >> 8) & 0xF], HEX[(u >> 4) & 0xF],
            HEX[u & 0xF]};
        out_.append(esc, sizeof esc);
    }

    // JSON escapes, control characters and everything from U+007F on as \u escapes (UTF-16
    // pairs beyond the BMP), lower-case hex: byte for byte what nlohmann's serializer writes.
    void string(std::string_view s) {
        out_ += '"';
        std::size_t plain = 0;  // start of the run of bytes that need no escape
        for (std::size_t i = 0; i < s.size();) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
                ++i;
                continue;
            }
            out_.append(s, plain, i - plain);
            std::size_t len = 1;
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default: {
                    len = utf8_length_at(s, i);
                    if (len == 0) {
                        valid_ = false;
                        return;
                    }
                    std::size_t at = i;
                    const std::uint32_t cp = next_code_point(s, at);
                    if (cp > 0xFFFF) {
                        unit(0xD800 + ((cp - 0x10000) >> 10));
                        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
                    } else {
                        unit(cp);
                    }
                }
            }
            i += len;
            plain = i;
        }
        out_.append(s, plain, s.size() - plain);
        out_ += '"';
    }

    std::string& out_;
    bool valid_ = true;
};

}  // namespace

std::optional<std::string> layout_json(const Json& data, std::size_t expect) {
    std::string out;
    out.reserve(expect);
    LayoutWriter writer(out);
    writer.value(data, 0);
    return writer.valid() ? std::optional<std::string>(std::move(out)) : std::nullopt;
}

}  // namespace kit
