#include "app/core/watch.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/core/record.h"
#include "app/core/watch_internal.h"
#include "kit/base/clock.h"
#include "kit/base/text.h"
#include "kit/platform/system.h"
#include "kit/store/store.h"

namespace tidemark {

using kit::Json;

namespace {

// The kit names a parse failure, or a file it will not take (a FIFO, a huge file, a repeated
// member); for the watch list either means a damaged file.
template <class Io>
auto translate(const Io& io, const std::filesystem::path& path) {
    try {
        return io();
    } catch (const kit::ParseError& e) {
        throw DamagedFile(path, e.detail());
    } catch (const kit::RefusedFile& e) {
        throw DamagedFile(path, e.detail());
    }
}

}  // namespace

std::string progress_line(std::size_t checked, std::size_t total, std::string_view waiting_for) {
    std::string line = "Checked " + std::to_string(checked) + " of " + std::to_string(total);
    const std::size_t left = total > checked ? total - checked : 0;
    if (left == 0 || left > NAMED_WAITING || waiting_for.empty()) {
        return line;
    }
    line += "; waiting for " + std::string(waiting_for);
    if (left > 1) {
        line += ", " + std::to_string(left - 1) + " more";
    }
    return line;
}

kit::JsonFile read_db(const std::filesystem::path& path) {
    auto file = translate([&] { return kit::read_json(path, empty_db()); }, path);
    detail::check_shape(file.data, path);
    return file;
}

Json update_db(const std::function<void(Json& db)>& change, kit::JsonFile* since,
               kit::JsonFile* written) {
    const auto path = db_path();
    return translate(
        [&] {
            return kit::update_json(
                path,
                [&](Json& db) {
                    detail::check_shape(db, path);
                    change(db);
                },
                empty_db(), kit::LOCK_TIMEOUT, since, written);
        },
        path);
}

PassRunning::PassRunning() : std::runtime_error(std::string(ALREADY_RUNNING)) {}

PassStopped::PassStopped() : std::runtime_error(std::string(PASS_STOPPED)) {}

DamagedFile::DamagedFile(const std::filesystem::path& path, const std::string& detail)
    : std::runtime_error("The watch list \"" + kit::path_text(path) +
                         "\" cannot be read: " + detail +
                         ". Tidemark will not write over it: repair the file or move it aside.") {}

std::string now_stamp() {
    return kit::write_stamp(std::chrono::system_clock::now());
}

namespace detail {

void check_shape(const Json& db, const std::filesystem::path& path) {
    if (!db.is_object()) {
        throw DamagedFile(path, "the top level is not an object");
    }
    const Json& assets = field(db, "assets");
    if (!assets.is_array()) {
        throw DamagedFile(path, "\"assets\" is missing or not a list");
    }
    for (std::size_t i = 0; i < assets.size(); ++i) {
        if (!field(assets[i], "host").is_string()) {
            throw DamagedFile(path,
                              "entry " + std::to_string(i + 1) + " of \"assets\" has no host text");
        }
    }
    if (!field(db, "state").is_object()) {
        throw DamagedFile(path, "\"state\" is missing or not an object");
    }
}

}  // namespace detail

void use_data_folder(const std::filesystem::path& folder) {
    // Through the environment, so that the window's module (which has its own copy of this
    // unit) and every program started from here read the same folder.
    const auto absolute = std::filesystem::absolute(folder).u8string();
    kit::platform::set_environment("TIDEMARK_DATA", std::string(absolute.begin(), absolute.end()));
}

std::optional<std::filesystem::path> chosen_data_folder() {
    if (const std::string dir = kit::platform::environment("TIDEMARK_DATA"); !dir.empty()) {
        return std::filesystem::absolute(
            std::filesystem::path(std::u8string(dir.begin(), dir.end())));
    }
    return std::nullopt;
}

std::filesystem::path data_folder() {
    if (auto chosen = chosen_data_folder()) {
        kit::make_private_folders(*chosen);
        return *chosen;
    }
    return kit::store(PRODUCT);
}

std::string settle_data_folder() {
    return chosen_data_folder() ? std::string() : kit::move_former_store(PRODUCT);
}

namespace {
constexpr const char* DATA_NOTE = "TIDEMARK_DATA_NOTE";
}

void hand_data_note(const std::string& line) {
    kit::platform::set_environment(DATA_NOTE, line);
}

std::string take_data_note() {
    std::string line = kit::platform::environment(DATA_NOTE);
    if (!line.empty()) {
        kit::platform::set_environment(DATA_NOTE, "");
    }
    return line;
}

std::filesystem::path db_path() {
    return data_folder() / "assets.json";
}

Json empty_db() {
    return {{"assets", Json::array()}, {"state", Json::object()}};
}

Json load() {
    return read_db(db_path()).data;
}

Json update(const std::function<void(Json& db)>& change, kit::JsonFile* cache) {
    return update_db(change, cache, cache);
}

void save(const Json& db) {
    update([&](Json& current) { current = db; });
}

}  // namespace tidemark
