#include "app/core/user_settings.h"

#include <functional>

#include "app/core/watch.h"
#include "kit/base/text.h"
#include "kit/store/store.h"

namespace tidemark {
namespace {

using kit::Json;

Json defaults() {
    return Json{{"textfile", nullptr}, {"rdap", Json::object()}};
}

// The kit's refusal of a file (not JSON, repeated member, FIFO, too large) as ours.
template <class Io>
auto named(const Io& io, const std::filesystem::path& path) {
    try {
        return io();
    } catch (const kit::ParseError& e) {
        throw DamagedSettings(path, e.detail());
    } catch (const kit::RefusedFile& e) {
        throw DamagedSettings(path, e.detail());
    }
}

}  // namespace

DamagedSettings::DamagedSettings(const std::filesystem::path& path, const std::string& detail)
    : std::runtime_error("The settings file \"" + kit::path_text(path) +
                         "\" cannot be read: " + detail + ".") {}

std::filesystem::path settings_path() {
    return db_path().parent_path() / "settings.json";
}

namespace detail {

UserSettings settings_of(const Json& document, const std::filesystem::path& path) {
    if (!document.is_object()) {
        throw DamagedSettings(path, "the top level is not an object");
    }
    UserSettings out;
    if (const auto it = document.find("textfile"); it != document.end() && !it->is_null()) {
        if (!it->is_string()) {
            throw DamagedSettings(path, "\"textfile\" is neither null nor text");
        }
        out.textfile = it->get<std::string>();
    }
    if (const auto it = document.find("rdap"); it != document.end() && !it->is_null()) {
        if (!it->is_object()) {
            throw DamagedSettings(path, "\"rdap\" is not an object");
        }
        for (const auto& [tld, url] : it->items()) {
            if (!url.is_string() || !url.get_ref<const std::string&>().starts_with("https://")) {
                throw DamagedSettings(path, "the RDAP row of \"" + kit::printable(tld) +
                                                "\" is not an https address");
            }
            out.rdap[kit::lower(tld)] = url.get<std::string>();
        }
    }
    return out;
}

}  // namespace detail

UserSettings load_settings() {
    const auto path = settings_path();
    const auto file = named([&] { return kit::read_json(path, defaults()); }, path);
    return detail::settings_of(file.data, path);
}

SettingsRead read_settings() {
    try {
        return {load_settings(), {}};
    } catch (const DamagedSettings& e) {
        return {UserSettings{}, std::string(e.what()) + " The built-in settings are used."};
    }
}

void apply(const UserSettings& settings, kit::expiry::RdapSettings& rdap) {
    for (const auto& [tld, url] : settings.rdap) {
        rdap.extra[tld] = url;
    }
}

namespace {

// One change of settings.json under its lock, on the document with both members in place; a
// damaged file is refused, never written over.
UserSettings change_settings(const std::function<void(Json& document)>& change) {
    const auto path = settings_path();
    const Json written = named(
        [&] {
            return kit::update_json(
                path,
                [&](Json& document) {
                    detail::settings_of(document, path);
                    if (!document.contains("textfile")) {
                        document["textfile"] = nullptr;
                    }
                    if (!document.contains("rdap") || document["rdap"].is_null()) {
                        document["rdap"] = Json::object();
                    }
                    change(document);
                },
                defaults());
        },
        path);
    return detail::settings_of(written, path);
}

}  // namespace

UserSettings set_rdap_row(const std::string& tld, const std::optional<std::string>& url) {
    return change_settings([&](Json& document) {
        Json& rows = document["rdap"];
        if (url) {
            rows[tld] = *url;
        } else {
            rows.erase(tld);
        }
    });
}

UserSettings set_textfile(const std::optional<std::string>& folder) {
    return change_settings(
        [&](Json& document) { document["textfile"] = folder ? Json(*folder) : Json(nullptr); });
}

}  // namespace tidemark
