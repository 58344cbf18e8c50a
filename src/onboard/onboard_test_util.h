#pragma once
// Test helpers: the tiny random-weight model, written once per test binary.

#include <filesystem>
#include <memory>
#include <mutex>

#include "common/files.h"
#include "onboard/onboard_llm.h"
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

// Puts the tiny model where the built-in model lives under `home`
// (~/.zirn/models), padded (sparsely) past MODEL_MIN_BYTES so it counts as
// downloaded. Returns its path.
inline std::filesystem::path install_model_in_home(const std::filesystem::path& home) {
  const std::filesystem::path model = home / ".zirn" / "models" / std::string(MODEL_FILE);
  std::filesystem::create_directories(model.parent_path());
  std::filesystem::copy_file(tiny_model_file(), model, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::resize_file(model, MODEL_MIN_BYTES + 1);
  return model;
}

}  // namespace zirn::testing
