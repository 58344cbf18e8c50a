#pragma once
// Where the tests find the tree, and scoped environment changes.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace zirn::testing {

// The source tree: $ZIRN_SOURCE_DIR (set by CTest), else the tree this
// helper library was configured from.
std::filesystem::path source_dir();

// The build tree: $ZIRN_BINARY_DIR (set by CTest), else the tree this helper
// library was built in (programs are in binary_dir() / "bin").
std::filesystem::path binary_dir();

// source_dir() / "tests/fixtures" / name.
inline std::filesystem::path fixture_path(const std::string& name) {
  return source_dir() / "tests" / "fixtures" / name;
}

// Sets (or, with nullopt, unsets) an environment variable for the scope and
// restores the previous state afterwards. Not thread-safe: use it only while
// no other thread reads the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// This process works in `folder` for the scope, then where it was before.
// Not thread-safe: use it only while no other thread resolves a relative path.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::filesystem::path& folder) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedWorkingFolder() {
    std::error_code ec;
    std::filesystem::current_path(before_, ec);
  }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  std::filesystem::path before_;
};

}  // namespace zirn::testing
