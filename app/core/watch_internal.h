#pragma once
// What the watch unit's own sources share (watch.cpp, assess.cpp, pass.cpp): the reading and
// writing of the file with its snapshot, and the real check as a pass runs it. Nothing outside
// app/core includes this.

#include <filesystem>
#include <functional>
#include <string_view>

#include "app/core/watch.h"
#include "kit/base/json.h"
#include "kit/expiry/expiry.h"
#include "kit/store/store.h"

namespace tidemark {

// The database at `path` with the bytes it was read from; DamagedFile when it is not one.
kit::JsonFile read_db(const std::filesystem::path& path);

// update() with the snapshot the caller read (`since`: reused while the file still holds those
// bytes) and, when `written` is given, what was written.
kit::Json update_db(const std::function<void(kit::Json& db)>& change, kit::JsonFile* since,
                    kit::JsonFile* written = nullptr);

// The real check of a host, with the settings given.
kit::Json check_host(std::string_view host, const kit::Json& previous,
                     kit::expiry::CheckOptions options);

// Whether `check` is real_check itself (not a wrapper around it), which a pass runs with what it
// knows beside the host.
bool is_real(const CheckFn& check);

}  // namespace tidemark
