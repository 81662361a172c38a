// The toast script on Windows' own parts: the script is ASCII whatever the alert says, the
// document inside it comes back byte for byte through Windows' base64 decoder, and Windows' XML
// parser (MSXML, which the Windows Runtime XmlDocument builds on) reads the two texts from it.

#include <windows.h>

#include <msxml2.h>
#include <wincrypt.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/notify/notify.h"
#include "tests/windows/support/win.h"

namespace {

namespace notify = kit::notify;

// The text between "$data = '" and the closing quote.
std::string data_of(const std::string& script) {
    const std::string open = "$data = '";
    const auto from = script.find(open);
    if (from == std::string::npos) {
        return {};
    }
    const auto start = from + open.size();
    return script.substr(start, script.find('\'', start) - start);
}

std::string windows_decode(const std::string& base64) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                              nullptr, &size, nullptr, nullptr)) {
        return "(not base64)";
    }
    std::string out(size, '\0');
    CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                         reinterpret_cast<BYTE*>(out.data()), &size, nullptr, nullptr);
    out.resize(size);
    return out;
}

std::string windows_encode(const std::string& bytes) {
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD size = 0;
    CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()),
                         static_cast<DWORD>(bytes.size()), flags, nullptr, &size);
    std::string out(size, '\0');
    CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()),
                         static_cast<DWORD>(bytes.size()), flags, out.data(), &size);
    out.resize(size);
    return out;
}

// The texts of the document's <text> elements as MSXML reads them; none when it refuses it.
std::optional<std::vector<std::wstring>> msxml_texts(const std::string& xml) {
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(L"Msxml2.DOMDocument.6.0", &clsid)) &&
        FAILED(CLSIDFromProgID(L"Msxml2.DOMDocument.3.0", &clsid))) {
        ADD_FAILURE() << "no MSXML";
        return std::nullopt;
    }
    IXMLDOMDocument* doc = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                reinterpret_cast<void**>(&doc)))) {
        ADD_FAILURE() << "MSXML could not be started";
        return std::nullopt;
    }
    BSTR text = SysAllocString(wintest::wide(xml).c_str());
    VARIANT_BOOL loaded = VARIANT_FALSE;
    doc->loadXML(text, &loaded);
    SysFreeString(text);
    std::optional<std::vector<std::wstring>> texts;
    IXMLDOMNodeList* nodes = nullptr;
    BSTR query = SysAllocString(L"/toast/visual/binding/text");
    if (loaded == VARIANT_TRUE && SUCCEEDED(doc->selectNodes(query, &nodes))) {
        texts.emplace();
        IXMLDOMNode* node = nullptr;
        while (nodes->nextNode(&node) == S_OK) {
            BSTR value = nullptr;
            node->get_text(&value);
            texts->emplace_back(value != nullptr ? value : L"");
            SysFreeString(value);
            node->Release();
        }
        nodes->Release();
    }
    SysFreeString(query);
    doc->Release();
    return texts;
}

class ToastScript : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(ToastScript, AsciiWhateverTheAlertSaysAndTheDocumentComesBackWhole) {
    struct Row {
        const char* label;
        std::string title, body;
        // What the toast shows when it differs from what was given: cut to the limits, without
        // the characters XML cannot carry.
        std::optional<std::string> title_shown = std::nullopt, body_shown = std::nullopt;
    } rows[] = {
        // Three lengths, so the base64 ends with each of its paddings.
        {"plain", "Tidemark", "a"},
        {"plain, one more", "Tidemark", "ab"},
        {"plain, two more", "Tidemark", "abc"},
        {"beyond ASCII", "caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x94\x92",
         "F\xc3\xbcr M\xc3\xbcller: \xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0"},
        {"PowerShell's own characters", "$(Remove-Item x) `n ${env:TEMP} 'single' \"double\"",
         "; & | %TEMP% @(1) #comment"},
        {"markup", "<b>&amp;</b>", "a < b > c & d"},
        {"line ends", "two\r\nlines", "tab\there\nnext"},
        {"cut right after an ampersand", std::string(119, 't') + "&&&",
         std::string(299, 'b') + "<<", std::string(119, 't') + "&", std::string(299, 'b') + "<"},
        {"characters XML forbids", "bell\x07 escape\x1b[2J", "nul\x01\x0b\x0c end",
         "bell escape[2J", "nul end"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string xml = notify::toast_xml(row.title, row.body, notify::LAUNCH);
        const std::string script = notify::toast_script(xml);
        for (const char c : script) {
            ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "a byte outside ASCII";
        }
        const std::string data = data_of(script);
        EXPECT_EQ(data, windows_encode(xml));
        EXPECT_EQ(windows_decode(data), xml);

        const auto texts = msxml_texts(xml);
        ASSERT_TRUE(texts.has_value()) << "MSXML refused the document";
        // XML reads a CR LF as one line end.
        auto shown = [](std::string text) {
            for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n")) {
                text.erase(at, 1);
            }
            return wintest::wide(text);
        };
        EXPECT_EQ(*texts, (std::vector<std::wstring>{shown(row.title_shown.value_or(row.title)),
                                                     shown(row.body_shown.value_or(row.body))}));
    }
}

}  // namespace
