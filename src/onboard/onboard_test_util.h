#pragma once
// Test helpers: the tiny random-weight model, written once per test binary.

#include <filesystem>
#include <memory>
#include <mutex>

#include "common/files.h"
#include "onboard/tiny_model.h"

namespace zirn::testing {

// A tiny model file shared by the tests of one binary (removed at exit).
inline const std::filesystem::path& tiny_model_file() {
  static std::once_flag once;
  static std::unique_ptr<TempDir> dir;
  static std::filesystem::path path;
  std::call_once(once, [] {
    dir = std::make_unique<TempDir>("zirn-tiny-model-");
    path = dir->path() / "tiny.gguf";
    write_tiny_model(path);
  });
  return path;
}

}  // namespace zirn::testing
