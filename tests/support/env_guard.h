#pragma once
// Sets or unsets an environment variable for the lifetime of the guard and then puts the old
// value back, so one test's APPDATA or HOME never leaks into the next.

#include <cstdlib>
#include <optional>
#include <string>

namespace test {

class EnvGuard {
  public:
    // A null value unsets the variable.
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        value != nullptr ? setenv(name, value, 1) : unsetenv(name);
    }
    ~EnvGuard() { old_ ? setenv(name_.c_str(), old_->c_str(), 1) : unsetenv(name_.c_str()); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace test
