// The toast's text: the document Windows shows and the PowerShell script that shows it. Plain
// C++, so the Windows build can test the script without Qt.

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/notify.h"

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
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string _cut(std::string_view text, std::size_t count) {
    std::size_t starts = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
        if (!continuation && starts++ == count) {
            return std::string(text.substr(0, i));
        }
    }
    return std::string(text);
}

std::string _toast_xml(std::string_view title, std::string_view body, std::string_view launch) {
    std::string xml = R"(<toast activationType="protocol" launch=")";
    xml += _xml_escape(launch);
    xml += R"("><visual><binding template="ToastGeneric"><text>)";
    xml += _cut(_xml_escape(title), TITLE_LIMIT);
    xml += "</text><text>";
    xml += _cut(_xml_escape(body), BODY_LIMIT);
    xml += "</text></binding></visual></toast>";
    return xml;
}

std::string _toast_script(std::string_view xml) {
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
    return script;
}

}  // namespace kit::notify
