#pragma once
// Test helpers for the corpus keeper: a keeper on a temp folder, a small
// paragraph chunker standing in for the real one, and file helpers.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "support/wait.h"
#include "common/files.h"
#include "common/hash.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "engine/engine.h"
#include "engine/stage_hooks.h"
#include "ingest/checked_open.h"
#include "ingest/dir_walk.h"

namespace zirn::testing_keeper {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const fs::path& path) { return read_file(path).value_or("<missing>"); }

// Sets a file's modification time to `seconds` since the epoch.
inline void set_mtime(const fs::path& path, double seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((seconds - static_cast<double>(times[0].tv_sec)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline unsigned file_mode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// Chunks a text file by blank-line paragraphs, ids as the real chunker forms
// them (md5 of the path, file name, piece number). Unreadable: system_error.
inline std::vector<ChunkRecord> paragraph_chunks(const std::string& path, const std::string& source_name) {
  std::optional<std::string> text = read_file(path);
  if (!text) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), path);
  std::string name = fs::path(path).filename().string();
  std::string prefix = md5_hex(path).substr(0, 8) + ":" + name + ":";
  std::vector<ChunkRecord> records;
  std::int64_t line = 1;
  std::int64_t start_line = 1;
  std::string paragraph;
  auto flush = [&] {
    if (strip(paragraph).empty()) return;
    ChunkRecord record;
    record.doc_id = prefix + std::to_string(records.size());
    record.title = name;
    record.text = std::string(strip(paragraph));
    record.source_file = path;
    record.source_name = source_name;
    record.line = start_line;
    records.push_back(std::move(record));
  };
  for (const std::string& row : split(*text, "\n")) {
    if (strip(row).empty()) {
      flush();
      paragraph.clear();
      start_line = line + 1;
    } else {
      if (paragraph.empty()) start_line = line;
      paragraph += row + "\n";
    }
    ++line;
  }
  flush();
  return records;
}

// paragraph_chunks of what the thread's read rules let be opened (as the
// real readers open files): nothing of a file they refuse.
inline std::vector<ChunkRecord> checked_paragraph_chunks(const std::string& path, const std::string& source_name) {
  struct stat info {};
  if (std::holds_alternative<OpenRefusal>(open_checked(path, info))) return {};
  return paragraph_chunks(path, source_name);
}

// Stores `folder` under `name` as the server's folder ingest does: every
// walked file chunked (by paragraph_chunks; within the editors' folders by
// checked_paragraph_chunks, for `bounds` editor_folders), stamped with its
// time, added in one call.
inline void ingest_folder(CorpusKeeper& keeper, const std::string& name, const fs::path& folder,
                          ReadBounds bounds = ReadBounds::anywhere) {
  std::vector<ChunkRecord> records;
  std::shared_ptr<const AllowedFolders> allowed;
  if (bounds == ReadBounds::editor_folders) allowed = std::make_shared<const AllowedFolders>(keeper.editor_folders());
  const ReadRulesScope rules(ReadRules{std::nullopt, allowed});
  for (const WalkedFile& file : walk_source_files(folder.string()).files) {
    for (ChunkRecord record : checked_paragraph_chunks(file.path, name)) {
      record.file_mtime = file.mtime;
      records.push_back(std::move(record));
    }
  }
  keeper.add_chunks(name, "directory", folder.string(), records, bounds);
}

// Without `file`, chunks of one id prefix ("a:0", "a:1") are of one file,
// "a.txt": a file's rows are stored once, whichever source lists it.
inline ChunkRecord chunk(const std::string& doc_id, const std::string& text, const std::string& file = "") {
  const std::string source_file = file.empty() ? doc_id.substr(0, doc_id.find(':')) + ".txt" : file;
  ChunkRecord record;
  record.doc_id = doc_id;
  record.title = fs::path(source_file).filename().string();
  record.text = text;
  record.source_file = source_file;
  record.line = 1;
  return record;
}

inline bool retrievable(const std::string& query, const std::string& doc_id) {
  for (const engine::RetrievalHit& hit : engine::retrieve(query, 50)) {
    if (hit.doc_id == doc_id) return true;
  }
  return false;
}

using zirn::testing::wait_until;

// A keeper on a fresh temp data folder; the process-wide index starts empty.
class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::clear_stages();
    engine::reset_index();
    open();
  }
  void TearDown() override {
    keeper_.reset();
    engine::clear_stages();
  }

  fs::path data_dir() const { return dir_.path() / "data"; }

  void open() {
    keeper_.reset();
    keeper_ = std::make_unique<CorpusKeeper>(data_dir().string());
    keeper_->set_chunk_file(paragraph_chunks);
    ASSERT_TRUE(wait_until([&] { return !keeper_->indexing(); }));
  }

  CorpusKeeper& keeper() { return *keeper_; }

  std::int64_t query_int(const std::string& sql) {
    Statement st = keeper_->database().prepare(sql);
    return st.step() ? st.column_int(0) : -1;
  }

  std::string query_text(const std::string& sql) {
    Statement st = keeper_->database().prepare(sql);
    return st.step() ? st.column_optional_text(0).value_or("<null>") : "<none>";
  }

  TempDir dir_{"zirn-keeper-"};
  std::unique_ptr<CorpusKeeper> keeper_;
};

}  // namespace zirn::testing_keeper
