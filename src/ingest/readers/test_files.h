#pragma once
// Test helper: files with exact bytes in a temporary folder.

#include <fstream>
#include <ostream>
#include <string>
#include <string_view>

#include "common/files.h"
#include "ingest/readers/read_result.h"

namespace zirn::readers {

// Shows a ReadResult as its text and tag in test failures.
inline void PrintTo(const ReadResult& result, std::ostream* out) {
  *out << "{\"" << result.text << "\", \"" << result.tag << "\"}";
}

}  // namespace zirn::readers

namespace zirn::readers::testing {

class FileMaker {
 public:
  // Writes `bytes` to `name` inside the folder and returns the full path.
  std::string make(const std::string& name, std::string_view bytes) const {
    const std::string path = (dir_.path() / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_{"zirn-readers-"};
};

}  // namespace zirn::readers::testing
