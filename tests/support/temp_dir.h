#pragma once
// A fresh directory under the system's temporary folder, removed with everything in it when the
// owner goes out of scope.

#include <filesystem>
#include <string>
#include <string_view>

namespace test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    std::filesystem::path operator/(std::wstring_view name) const { return path_ / name; }

    // Writes `bytes` to a file below the directory (parents created) and returns its path.
    std::filesystem::path write(std::string_view name, std::string_view bytes) const;

  private:
    std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// A file of the test corpus (tests/corpus), read whole.
std::string corpus(std::string_view relative);

}  // namespace test
