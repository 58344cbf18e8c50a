#pragma once
// The one resolver of the data directory, shared by the corpus keeper and
// (in enterprise mode) the enterprise database.

#include <string>

namespace zirn {

// $ZIRN_DATA_DIR when set and not empty; otherwise "_data" in the parent of
// the folder holding the running program (<prefix>/bin/zirn-server ->
// <prefix>/_data). Never throws; falls back to "./_data" when the program's
// path can't be read.
std::string resolve_data_dir();

}  // namespace zirn
