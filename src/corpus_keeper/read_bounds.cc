// The bounds a source's files are read within, kept with its origin: a
// source an editor added reads only what the editors' folders hold, at every
// refresh (by the endpoint or the watcher, by whoever, after a restart too),
// as at its ingest. A refresh an editor asks for reads within the editors'
// folders whatever the source's bounds.
#include <filesystem>
#include <system_error>

#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "ingest/checked_open.h"

namespace zirn {

namespace {

constexpr std::string_view ANYWHERE = "anywhere";
constexpr std::string_view EDITOR_FOLDERS = "editor_folders";

}  // namespace

std::string read_bounds_text(ReadBounds bounds) {
  return std::string(bounds == ReadBounds::anywhere ? ANYWHERE : EDITOR_FOLDERS);
}

void CorpusKeeper::set_editor_folders(std::vector<std::string> folders) {
  std::lock_guard lock(state_mutex_);
  editor_folders_ = std::move(folders);
}

std::vector<std::string> CorpusKeeper::editor_folders() const {
  std::lock_guard lock(state_mutex_);
  return editor_folders_;
}

ReadBounds CorpusKeeper::read_bounds_of(const std::string& source_name) {
  Statement st = db_.prepare("SELECT read_bounds FROM source_origins WHERE source_name = ?");
  st.bind(1, source_name);
  if (!st.step()) return ReadBounds::anywhere;
  // Anything but the one word for anywhere (a restored store's, say) binds.
  return st.column_text(0) == ANYWHERE ? ReadBounds::anywhere : ReadBounds::editor_folders;
}

std::optional<std::string> CorpusKeeper::editor_replace_refusal(const std::string& source_name) {
  Statement st = db_.prepare("SELECT source_type, source_path, read_bounds FROM source_origins WHERE source_name = ?");
  st.bind(1, source_name);
  if (!st.step()) return std::nullopt;
  const std::string refusal = "Source '" + strip_control(source_name) +
                              "' reads beyond the folders editors may ingest from (ZIRN_INGEST_FOLDERS): an editor "
                              "may not replace it; give another name";
  if (st.column_text(2) == ANYWHERE) return refusal;
  // An editor's own source: refused only where its file or folder lies
  // outside the folders as they are now (one that is gone reads nothing).
  const std::string type = st.column_text(0);
  const std::string path = st.column_text(1);
  if (type != "directory" && type != "file") return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || AllowedFolders(editor_folders()).hold(path)) return std::nullopt;
  return refusal;
}

std::shared_ptr<const AllowedFolders> CorpusKeeper::refresh_allowed(const std::string& source_name,
                                                                    ReadBounds asker) {
  if (asker == ReadBounds::anywhere && read_bounds_of(source_name) == ReadBounds::anywhere) return nullptr;
  return std::make_shared<const AllowedFolders>(editor_folders());
}

}  // namespace zirn
