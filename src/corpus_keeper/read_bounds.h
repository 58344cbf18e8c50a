#pragma once
// The bounds a source's files are read within (ReadBounds), as its origin
// keeps them in source_origins.read_bounds.

#include <string>
#include <string_view>
#include <vector>

#include "corpus_keeper/types.h"

namespace zirn {

// The stored word of a source whose bounds are not known: stored by a build
// that kept none. The keeper settles it from where the source lies once it
// knows the editors' folders (CorpusKeeper::set_editor_folders).
inline constexpr std::string_view UNSETTLED_READ_BOUNDS = "unsettled";

// The bounds a source of `type` at `path` gets when who stored it is not
// known: editor_folders when its file or folder lies in one of
// `editor_folders` (ZIRN_INGEST_FOLDERS), by its spelling or by where it
// leads now, as an editor's source there would; anywhere otherwise, and for
// sources that are no local path.
ReadBounds read_bounds_from_place(std::string_view type, std::string_view path,
                                  const std::vector<std::string>& editor_folders);

// The bounds an origin's stored word `stored` gives: the word for anywhere
// reads anywhere, an unsettled one as read_bounds_from_place says, any
// other word (a restored store's, say) binds to the editors' folders.
ReadBounds stored_read_bounds(std::string_view stored, std::string_view type, std::string_view path,
                              const std::vector<std::string>& editor_folders);

}  // namespace zirn
