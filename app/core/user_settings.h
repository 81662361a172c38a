#pragma once
// The user's settings, settings.json beside the watch list: `{"textfile": null, "rdap": {"TLD":
// "URL"}}`, members added later at the end. Written as the watch list is (whole, under the lock
// beside it) and read as strictly; a damaged file is named and refused, and the program goes on
// with the defaults, never writing over it.

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "kit/base/json.h"
#include "kit/expiry/registration.h"

namespace tidemark {

// settings.json in the per-user folder.
std::filesystem::path settings_path();

// settings.json exists but is not JSON or not shaped as the settings: the message names it.
class DamagedSettings : public std::runtime_error {
  public:
    DamagedSettings(const std::filesystem::path& path, const std::string& detail);
};

struct UserSettings {
    std::optional<std::string> textfile;      // null: none
    std::map<std::string, std::string> rdap;  // lower-case TLD -> https base URL
};

// The settings on disk; the defaults when there is no file. Throws DamagedSettings.
UserSettings load_settings();

// The settings a pass uses: those on disk, or the defaults with why the file was refused.
struct SettingsRead {
    UserSettings settings;
    std::string problem;  // empty: read, or no file
};
SettingsRead read_settings();

// `rdap` with the user's rows over its built-in ones.
void apply(const UserSettings& settings, kit::expiry::RdapSettings& rdap);

// Sets the user's RDAP row for a lower-case TLD, or removes it (none), under the lock; returns
// the settings as written. Throws DamagedSettings rather than write over a damaged file.
UserSettings set_rdap_row(const std::string& tld, const std::optional<std::string>& url);

// Sets the folder of the textfile (tidemark.prom, for node_exporter's textfile collector), or
// clears it (none), under the lock; returns the settings as written. The caller checks the
// folder. Throws DamagedSettings rather than write over a damaged file.
UserSettings set_textfile(const std::optional<std::string>& folder);

namespace detail {
// The settings a document holds; throws DamagedSettings (naming `path`) for any other shape.
UserSettings settings_of(const kit::Json& document, const std::filesystem::path& path);
}  // namespace detail

}  // namespace tidemark
