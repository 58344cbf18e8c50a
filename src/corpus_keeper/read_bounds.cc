// The bounds a source's files are read within, kept with its origin: a
// source an editor added reads only what the editors' folders hold, at every
// refresh (by the endpoint or the watcher, by whoever, after a restart too),
// as at its ingest. A refresh an editor asks for reads within the editors'
// folders whatever the source's bounds. A source stored before bounds were
// kept takes those it would get now from where it lies.
#include "corpus_keeper/read_bounds.h"

#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "common/console.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/source_rules.h"
#include "ingest/checked_open.h"
#include "ingest/data_folders.h"

namespace zirn {

namespace {

constexpr std::string_view ANYWHERE = "anywhere";
constexpr std::string_view EDITOR_FOLDERS = "editor_folders";

// Where `path` leads now, links followed as far as they exist.
std::optional<std::string> where_it_leads(const std::string& path) {
  std::error_code error;
  std::string led = std::filesystem::weakly_canonical(path, error).string();
  if (error || led.empty()) return std::nullopt;
  while (led.size() > 1 && led.back() == '/') led.pop_back();
  return led;
}

}  // namespace

std::string read_bounds_text(ReadBounds bounds) {
  return std::string(bounds == ReadBounds::anywhere ? ANYWHERE : EDITOR_FOLDERS);
}

ReadBounds read_bounds_from_place(std::string_view type, std::string_view path,
                                  const std::vector<std::string>& editor_folders) {
  if ((type != "directory" && type != "file") || !path.starts_with('/')) return ReadBounds::anywhere;
  // By its spelling too: a folder an editor turned into a link to outside
  // still lies where it was stored.
  std::vector<std::string> places{folded_source_path(type, path)};
  if (std::optional<std::string> led = where_it_leads(places.front())) places.push_back(std::move(*led));
  for (const std::string& folder : editor_folders) {
    std::vector<std::string> spots;
    if (folder.starts_with('/')) spots.push_back(folded_source_path("directory", folder));
    if (std::optional<std::string> real = real_path_of(folder)) spots.push_back(std::move(*real));
    for (const std::string& place : places) {
      for (const std::string& spot : spots) {
        if (path_within(place, spot)) return ReadBounds::editor_folders;
      }
    }
  }
  return ReadBounds::anywhere;
}

ReadBounds stored_read_bounds(std::string_view stored, std::string_view type, std::string_view path,
                              const std::vector<std::string>& editor_folders) {
  if (stored == ANYWHERE) return ReadBounds::anywhere;
  if (stored == UNSETTLED_READ_BOUNDS) return read_bounds_from_place(type, path, editor_folders);
  return ReadBounds::editor_folders;  // anything else (a restored store's, say) binds
}

void CorpusKeeper::set_editor_folders(std::vector<std::string> folders) {
  {
    std::lock_guard lock(state_mutex_);
    editor_folders_ = std::move(folders);
  }
  engine::IndexChanges changes;
  std::set<std::string> others;
  std::map<std::string, SourceCounts> recounted;
  bool incremental = true;
  bool rows_removed = false;
  {
    std::lock_guard lock(write_mutex_);
    Transaction tx(db_);
    settle_read_bounds_locked(changes.removed, others);
    rows_removed = !changes.removed.empty();
    if (rows_removed) mark_artifacts_stale_locked();
    tx.commit();
    if (others.empty()) return;
    recounted = count_sources_locked(others);
    if (rows_removed) {
      count_chunks_after_locked(0, changes.removed.size());
      incremental = !whole_index_due();
      if (incremental) apply_index_changes(std::move(changes));
    }
  }
  manifest_.update([&](Json& entries) { record_counts(entries, recounted); });
  if (rows_removed) finish_index_change(incremental);
}

std::vector<std::string> CorpusKeeper::editor_folders() const {
  std::lock_guard lock(state_mutex_);
  return editor_folders_;
}

void CorpusKeeper::settle_read_bounds_locked(std::vector<std::string>& removed, std::set<std::string>& others) {
  const std::vector<std::string> folders = editor_folders();
  // Without the folders nothing lies in them: the sources wait for a start
  // that names them.
  if (folders.empty()) return;
  struct Unsettled {
    std::string name;
    ReadBounds bounds;
  };
  std::vector<Unsettled> unsettled;
  Statement st = db_.prepare("SELECT source_name, source_type, source_path FROM source_origins WHERE read_bounds = ?");
  st.bind(1, UNSETTLED_READ_BOUNDS);
  while (st.step()) {
    unsettled.push_back({st.column_text(0), read_bounds_from_place(st.column_text(1), st.column_text(2), folders)});
  }
  if (unsettled.empty()) return;
  Statement settle = db_.prepare("UPDATE source_origins SET read_bounds = ? WHERE source_name = ?");
  std::size_t bound = 0;
  for (const Unsettled& source : unsettled) {
    settle.bind(1, read_bounds_text(source.bounds)).bind(2, source.name).run();
    settle.reset();
    if (source.bounds == ReadBounds::editor_folders) ++bound;
  }
  // Read within them from now on, as if read today: what an older build
  // let them list or read beyond them goes.
  for (const Unsettled& source : unsettled) {
    if (source.bounds == ReadBounds::editor_folders) drop_unheld_files(db_, source.name, folders, removed, others);
  }
  console_line("  [CORPUS] Read bounds set for " + std::to_string(unsettled.size()) +
               " sources stored before bounds were kept: " + std::to_string(bound) +
               " in the editors' folders read only within them");
}

ReadBounds CorpusKeeper::read_bounds_of(const std::string& source_name) {
  Statement st = db_.prepare("SELECT read_bounds, source_type, source_path FROM source_origins WHERE source_name = ?");
  st.bind(1, source_name);
  if (!st.step()) return ReadBounds::anywhere;
  return stored_read_bounds(st.column_text(0), st.column_text(1), st.column_text(2), editor_folders());
}

std::optional<std::string> CorpusKeeper::editor_replace_refusal(const std::string& source_name) {
  Statement st = db_.prepare("SELECT source_type, source_path, read_bounds FROM source_origins WHERE source_name = ?");
  st.bind(1, source_name);
  if (!st.step()) return std::nullopt;
  const std::string type = st.column_text(0);
  const std::string path = st.column_text(1);
  const std::string refusal = "Source '" + strip_control(source_name) +
                              "' reads beyond the folders editors may ingest from (ZIRN_INGEST_FOLDERS): an editor "
                              "may not replace it; give another name";
  if (stored_read_bounds(st.column_text(2), type, path, editor_folders()) == ReadBounds::anywhere) return refusal;
  // An editor's own source: refused only where its file or folder lies
  // outside the folders as they are now (one that is gone reads nothing).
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
