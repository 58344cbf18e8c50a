#pragma once
// What a source may be: the rules the corpus keeper applies to every source
// it stores, and a restore to every source a backup brings (the same
// functions, so a restored store holds nothing the keeper would refuse).

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "corpus_keeper/corpus_schema.h"

namespace zirn {

// The kinds of source the keeper stores.
inline constexpr std::array<std::string_view, 4> SOURCE_TYPES = {"git", "directory", "file", "web"};

// Why `name` can't name a source, or nullopt: the name reserved for memory
// chunks, more than MAX_SOURCE_NAME_CHARS characters, or a NUL in it. The
// message is the one the writer refuses with.
std::optional<std::string> source_name_problem(std::string_view name);

// Why a source of `type` at `path` can't be stored by a keeper of
// `data_dir`, or nullopt: a type not in SOURCE_TYPES, an empty path or one
// holding a NUL, a folder that is the file-system root, or a folder or
// file in the data folder (where the stores and their keys are).
std::optional<std::string> source_origin_problem(std::string_view type, std::string_view path,
                                                 const std::filesystem::path& data_dir);

// The one spelling of a local source's path ("directory" or "file"), so
// that "/x/a", "/x/a/" and "/x//a/." are one source holding its files once:
// repeated "/", "." components and a trailing "/" are dropped. A path with
// ".." leads where the file system takes it (a link before the ".." is
// followed), so it is resolved, not cut as text. Relative paths, and paths
// of other types (addresses), come back unchanged.
std::string folded_source_path(std::string_view type, std::string_view path);

// A folder source an earlier build stored with a relative path: a walk
// would read whatever folder of that name the process's working folder
// holds, so it is never refreshed.
bool relative_folder_source(std::string_view type, std::string_view path);

// Why `entry` can't be the sources.json entry of `name`, or nullopt: the
// shape every read of the file checks (SourcesManifest::problem_of), the
// two rules above, and a "watch" flag that is not a boolean or is set on
// a source that is not a folder.
std::optional<std::string> source_entry_problem(std::string_view name, const Json& entry,
                                                const std::filesystem::path& data_dir);

// The origin a sources.json entry gives its source where the store keeps
// none (stored before origins were kept): its type, path and time; nullopt
// for an entry that is no object of those texts, the memory name, or one
// source_origin_problem refuses. The rules for new names don't apply: the
// source was named when an earlier build allowed it.
std::optional<ListedSource> listed_origin(std::string_view name, const Json& entry,
                                          const std::filesystem::path& data_dir);

// Why `weight` can't be the authority weight of `source_file`, or nullopt:
// not a finite number >= 0 (the message set_authority refuses with).
std::optional<std::string> authority_weight_problem(const std::string& source_file, double weight);

}  // namespace zirn
