// The toast's text: the document Windows shows and the PowerShell script that shows it. Plain
// C++, so the Windows build can test the script without Qt.

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/base/text.h"
#include "kit/notify/notify.h"

namespace kit::notify {

namespace {

// RFC 4648 base64 with padding, the form [System.Convert]::FromBase64String reads.
std::string base64(std::string_view bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n =
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
            static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[n >> 18];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) {
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out += ALPHABET[n >> 18];
        out += ALPHABET[(n >> 12) & 63];
        out += rest == 2 ? ALPHABET[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

std::string _xml_escape(std::string_view value) {
    return kit::xml_escape(value);
}

namespace detail {

std::string xml_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const bool well_formed = utf8_length_at(text, i) != 0;
        const char32_t cp = next_code_point(text, i);
        // XML 1.0, 2.2: Char ::= #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] |
        // [#x10000-#x10FFFF]
        const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (well_formed && allowed) {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

}  // namespace detail

std::string toast_xml(std::string_view title, std::string_view body, std::string_view launch) {
    // Cut first, then escape: a cut after escaping could split an entity ("&am").
    const auto text = [](std::string_view value, std::size_t limit) {
        return _xml_escape(shorten(detail::xml_chars(value), limit));
    };
    std::string xml = R"(<toast activationType="protocol" launch=")";
    xml += _xml_escape(detail::xml_chars(launch));
    xml += R"("><visual><binding template="ToastGeneric"><text>)";
    xml += text(title, TITLE_LIMIT);
    xml += "</text><text>";
    xml += text(body, BODY_LIMIT);
    xml += "</text></binding></visual></toast>";
    return xml;
}

std::string toast_script(std::string_view xml) {
    const std::string data = base64(xml);
    std::string script;
    script += "$ErrorActionPreference = 'Stop'\r\n";
    script +=
        "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications,"
        " ContentType = WindowsRuntime] | Out-Null\r\n";
    script +=
        "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument,"
        " ContentType = WindowsRuntime] | Out-Null\r\n";
    script += "$data = '" + data + "'\r\n";
    script +=
        "$xml = [System.Text.Encoding]::UTF8.GetString("
        "[System.Convert]::FromBase64String($data))\r\n";
    script += "$document = New-Object Windows.Data.Xml.Dom.XmlDocument\r\n";
    script += "$document.LoadXml($xml)\r\n";
    script += "$toast = [Windows.UI.Notifications.ToastNotification]::new($document)\r\n";
    script +=
        "$notifier = [Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('";
    script += APP_ID;
    script += "')\r\n";
    script += "$notifier.Show($toast)\r\n";
    // Reached only when Show returned: with 'Stop' above, anything it throws ends the script.
    script += "Write-Output '";
    script += TOAST_SHOWN;
    script += "'\r\n";
    return script;
}

}  // namespace kit::notify
