/*
 * Picks the data folder: ZIRN_DATA_DIR, else _data next to the program's parent folder, else _data
 * under the working directory.
 */
#include "server/data_dir.h"

#include <filesystem>
#include <system_error>

#include "common/files.h"

namespace zirn {

namespace fs = std::filesystem;

std::string resolve_data_dir() {
  if (auto dir = env_var("ZIRN_DATA_DIR")) return *dir;
  std::error_code error;
  fs::path program = fs::canonical("/proc/self/exe", error);
  if (error || program.empty()) return (fs::current_path(error) / "_data").string();
  return (program.parent_path().parent_path() / "_data").string();
}

}  // namespace zirn
