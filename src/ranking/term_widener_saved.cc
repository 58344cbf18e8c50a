// The kept counts across a restart: saved beside corpus.db at a clean stop,
// read back by the first update after the next start, and used only when
// they count exactly the chunks stored then.
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/console.h"
#include "common/sqlite.h"
#include "ranking/term_graph_saved.h"
#include "ranking/term_graph_tally.h"
#include "ranking/term_widener.h"

namespace zirn {
namespace {

void remove_file(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// What a file of saved counts begins with.
struct Header {
  enum class Kind { none, counts, base } kind = Kind::none;
  std::int64_t graph_mark = 0;
  bool held = false;  // it holds the held graph of the stored graph at graph_mark
};

Header read_header(term_graph::SavedReader& in) {
  Header header;
  char magic[sizeof term_graph::COUNTS_MAGIC] = {};
  if (!in.get(magic, sizeof magic)) return header;
  if (std::memcmp(magic, term_graph::BASE_MAGIC, sizeof magic) == 0) {
    header.kind = Header::Kind::base;
    return header;
  }
  std::uint8_t held = 0;
  if (std::memcmp(magic, term_graph::COUNTS_MAGIC, sizeof magic) != 0 || !in.value(header.graph_mark) ||
      !in.value(held) || held > 1)
    return header;
  header.kind = Header::Kind::counts;
  header.held = held == 1;
  return header;
}

void save_change(term_graph::SavedWriter& out, const term_graph::DocChange& change) {
  out.text(change.doc_id);
  const std::uint8_t parts = (change.old_text ? 1 : 0) | (change.new_text ? 2 : 0);
  out.value(parts);
  if (change.old_text) out.text(*change.old_text);
  if (change.new_text) out.text(*change.new_text);
}

bool load_change(term_graph::SavedReader& in, term_graph::DocChange& change) {
  std::uint8_t parts = 0;
  if (!in.text(change.doc_id) || !in.value(parts) || parts > 3) return false;
  if (parts & 1) {
    change.old_text.emplace();
    if (!in.text(*change.old_text)) return false;
  }
  if (parts & 2) {
    change.new_text.emplace();
    if (!in.text(*change.new_text)) return false;
  }
  return true;
}

}  // namespace

std::string TermWidener::saved_counts_path() const {
  const std::filesystem::path db_path = db_.path();
  if (db_path.empty() || db_path == ":memory:") return {};
  return (db_path.parent_path() / SAVED_COUNTS).string();
}

void TermWidener::save_counts(std::int64_t graph_mark) {
  const std::string path = saved_counts_path();
  if (path.empty()) return;
  std::lock_guard lock(tally_mutex_);
  std::vector<term_graph::DocChange> saved;
  if (resume_ && !tally_ && !take_up_saved_locked(saved)) return;
  resume_ = false;
  std::lock_guard queue(changes_mutex_);
  pinned_.insert(pinned_.begin(), std::make_move_iterator(saved.begin()), std::make_move_iterator(saved.end()));
  if (!tally_ || drop_counts_) {
    remove_file(path);
    return;
  }
  // The held graph goes with them only when the tables hold it; counts
  // moved past the stored graph (an update cut short) are still counts.
  const bool held = held_ && held_->written;
  term_graph::SavedWriter out(path);
  out.put(term_graph::COUNTS_MAGIC, sizeof term_graph::COUNTS_MAGIC);
  out.value(graph_mark);
  out.value<std::uint8_t>(held ? 1 : 0);
  tally_->save(out);
  if (held) held_->save(out);
  out.value<std::uint64_t>(pinned_.size() + queued_.size());
  for (const term_graph::DocChange& change : pinned_) save_change(out, change);
  for (const term_graph::DocChange& change : queued_) save_change(out, change);
  if (!out.commit()) {
    console_error("  [GRAPH] Could not save the term graph's counts: " + out.error());
    remove_file(path);
  }
}

bool TermWidener::resume_counts(std::int64_t graph_mark) {
  const std::string path = saved_counts_path();
  if (path.empty()) return false;
  std::lock_guard lock(tally_mutex_);
  term_graph::SavedReader in(path);
  const Header header = read_header(in);
  // Counts without a held graph fit any stored graph: they are checked
  // against the chunks when read.
  if (tally_ || header.kind == Header::Kind::none || (header.held && header.graph_mark != graph_mark)) {
    remove_file(path);
    return false;
  }
  resume_ = true;
  resume_mark_ = graph_mark;
  std::lock_guard queue(changes_mutex_);
  keep_changes_ = true;
  return true;
}

bool TermWidener::take_up_saved_locked(std::vector<term_graph::DocChange>& changes) {
  const std::string path = saved_counts_path();
  resume_ = false;
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return false;  // another process on this folder took them
  term_graph::SavedReader in(path);
  const Header header = read_header(in);
  std::unique_ptr<term_graph::Tally> tally;
  std::unique_ptr<term_graph::HeldGraph> held;
  std::vector<term_graph::DocChange> saved;
  bool whole = false;
  if (header.kind == Header::Kind::base) {
    whole = (tally = term_graph::Tally::load_base(in)) != nullptr;
    std::uint8_t has_held = 0;
    whole = whole && in.value(has_held) && has_held <= 1;
    if (whole && has_held == 1) whole = (held = term_graph::HeldGraph::load(in, tally->vocabulary_size())) != nullptr;
    // Its held graph is the stored one when this process wrote it; after a
    // crash nothing says the first graph's write committed.
    if (!base_written_) held.reset();
    base_generation_ = 0;
    base_written_ = false;
  } else if (header.kind == Header::Kind::counts && (!header.held || header.graph_mark == resume_mark_)) {
    // (A held graph of another mark: saved since the start by another process on this folder.)
    whole = (tally = term_graph::Tally::load(in)) != nullptr;
    if (whole && header.held) whole = (held = term_graph::HeldGraph::load(in, tally->vocabulary_size())) != nullptr;
    std::uint64_t count = 0;
    whole = whole && in.value(count) && count <= in.left();
    for (std::uint64_t idx = 0; whole && idx < count; ++idx) whole = load_change(in, saved.emplace_back());
  }
  whole = whole && in.sum_matches();
  remove_file(path);  // read once: a crash from here on counts again
  if (!whole) {
    console_line("    The saved term graph counts can't be read: the corpus is counted again.");
    return false;
  }
  tally_ = std::move(tally);
  if (held) {
    held->written = true;  // the tables hold it: the keeper's mark says so
    held->generation = ++held_generation_;
  }
  held_ = std::move(held);
  saved.insert(saved.end(), std::make_move_iterator(changes.begin()), std::make_move_iterator(changes.end()));
  changes.swap(saved);
  check_chunks_ = true;
  return true;
}

bool TermWidener::counts_stored_chunks(Database& db) {
  Statement rows = db.prepare("SELECT doc_id, text FROM chunks");
  return tally_->counts_exactly([&rows](std::string& doc_id, std::string& text) {
    if (!rows.step()) return false;
    doc_id = rows.column_text(0);
    text = rows.column_text(1);
    return true;
  });
}

}  // namespace zirn
