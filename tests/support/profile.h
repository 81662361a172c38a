#pragma once
// A per-user folder of the test's own, in a fresh temporary directory removed at the end: where
// the program keeps its data file, and ways to write and read that file.
//
//   test::Profile profile;                  // APPDATA points here until the profile goes
//   profile.write(db);                      // what the program will find
//   run_pass(...);
//   EXPECT_EQ(profile.read()["state"]...);  // what it left
//
// ProfileFolder is the folder alone, for a test that hands it to a program it starts and leaves
// its own environment as it is; Profile also makes it this process's APPDATA while it lives.
// Only the units that read and write the data file use these (they link kit_store).

#include <filesystem>
#include <string>
#include <vector>

#include "kit/store/store.h"
#include "tests/support/env_guard.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace test {

class ProfileFolder {
  public:
    const std::filesystem::path& root() const { return dir_.path(); }
    // The watch list as the program finds it below APPDATA.
    std::filesystem::path db() const { return dir_ / "Norvane" / "tidemark" / "assets.json"; }

    void write(const kit::Json& db) const { kit::save_json(this->db(), db); }
    void write_bytes(const std::string& bytes) const {
        dir_.write("Norvane/tidemark/assets.json", bytes);
    }
    kit::Json read() const { return kit::load_json(db()); }
    std::string bytes() const { return read_file(db()); }

    // `program` run as the owner of this profile runs it: APPDATA and HOME here (this process's
    // own stay as they are, so two profiles can be used side by side), and here as its working
    // folder unless `how` names one.
    Outcome launch(const std::filesystem::path& program, const std::vector<std::string>& args,
                   Launch how = {}) const {
        how.env.push_back("APPDATA=" + root().string());
        how.env.push_back("HOME=" + root().string());
        if (how.cwd.empty()) {
            how.cwd = root();
        }
        return test::launch(program, args, how);
    }

  private:
    TempDir dir_;
};

class Profile : public ProfileFolder {
  public:
    Profile() : appdata_("APPDATA", root().c_str()) {}

  private:
    EnvGuard appdata_;
};

}  // namespace test
