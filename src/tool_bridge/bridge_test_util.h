#pragma once
// Test helpers: a tool bridge on a temp data folder, files to ingest.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/files.h"
#include "engine/engine.h"
#include "tool_bridge/bridge_services.h"

namespace zirn::testing_bridge {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline BridgeConfig quick_config(const fs::path& data_dir) {
  BridgeConfig config;
  config.data_dir = data_dir.string();
  config.index_poll_seconds = 0.01;
  config.sync_interval_seconds = 0.05;
  config.use_builtin_model = false;
  return config;
}

class BridgeTest : public ::testing::Test {
 protected:
  // The index is process-wide: an earlier test's documents must not answer
  // this one's searches. Emptied before the bridge starts.
  bool index_emptied_ = (engine::reset_index(), true);
  TempDir dir_{"zirn-bridge-"};
  fs::path data_ = dir_.path() / "data";
  BridgeServices bridge_{quick_config(data_)};

  // A folder of two notes, ingested as one source.
  fs::path library() {
    const fs::path folder = dir_.path() / "library";
    write_text(folder / "otters.txt", "Sea otters hold hands while they sleep so they do not drift apart.");
    write_text(folder / "sub" / "narwhals.md", "# Narwhals\n\nThe narwhal tusk is a tooth that senses the water.");
    return folder;
  }
};

}  // namespace zirn::testing_bridge
