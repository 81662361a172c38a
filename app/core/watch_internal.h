#pragma once
// What the watch unit's own sources share (watch.cpp, assess.cpp, pass.cpp): reading and writing
// the file with the snapshot a pass holds. Nothing outside app/core includes this.

#include <filesystem>
#include <functional>

#include "app/core/watch.h"
#include "kit/base/json.h"
#include "kit/store/store.h"

namespace tidemark {

// The database at `path` with the bytes it was read from; DamagedFile when it is not one.
kit::JsonFile read_db(const std::filesystem::path& path);

// update() with the snapshot the caller read (`since`: reused while the file still holds those
// bytes) and, when `written` is given, what was written.
kit::Json update_db(const std::function<void(kit::Json& db)>& change, kit::JsonFile* since,
                    kit::JsonFile* written = nullptr);

}  // namespace tidemark
