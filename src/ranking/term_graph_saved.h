#pragma once
// The binary form of the kept counts on disk: a stream of fixed-size values
// and length-prefixed arrays in this machine's byte order, with a checksum
// over every piece. Internal to the term widener.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zirn::term_graph {

// A checksum of a byte stream, the same however it is cut into pieces (a
// file is written and read in pieces of other sizes).
class StreamSum {
 public:
  void add(const void* data, std::size_t size);
  std::uint64_t value() const;

 private:
  static std::uint64_t mix(std::uint64_t sum, std::uint64_t word) {
    sum = (sum ^ word) * 0x9E3779B97F4A7C15ULL;
    return sum ^ (sum >> 32);
  }
  std::uint64_t sum_ = 0x6a09e667f3bcc908ULL;
  std::uint64_t length_ = 0;
  unsigned char tail_[8] = {};  // the bytes past the last whole word
};

// Writes pieces through a buffer to a temp file beside `path`; commit()
// syncs it and renames it over `path`. A writer destroyed before commit()
// removes its temp file. Never throws: after an I/O error it writes nothing
// more, and commit() says so.
class SavedWriter {
 public:
  explicit SavedWriter(const std::filesystem::path& path);
  ~SavedWriter();
  SavedWriter(const SavedWriter&) = delete;
  SavedWriter& operator=(const SavedWriter&) = delete;

  void put(const void* data, std::size_t size);
  template <typename T>
  void value(const T& item) {
    static_assert(std::is_trivially_copyable_v<T>);
    put(&item, sizeof(T));
  }
  template <typename T>
  void array(const std::vector<T>& items) {
    static_assert(std::is_trivially_copyable_v<T>);
    value<std::uint64_t>(items.size());
    put(items.data(), items.size() * sizeof(T));
  }
  void text(const std::string& item) {
    value<std::uint64_t>(item.size());
    put(item.data(), item.size());
  }
  // Appends the checksum, syncs, renames: false (and the temp file gone)
  // when any step failed; `error` then tells which.
  bool commit();
  const std::string& error() const { return error_; }

 private:
  void flush();
  void fail(const std::string& what);
  std::filesystem::path path_;
  std::string temp_;
  std::string error_;
  int fd_ = -1;
  std::vector<char> buffer_;
  StreamSum sum_;
};

// Reads what a SavedWriter wrote. Every read fails (false) past the end of
// the file, so a damaged length never allocates more than the file holds;
// sum_matches() checks the whole once everything was read.
class SavedReader {
 public:
  explicit SavedReader(const std::filesystem::path& path);
  ~SavedReader();
  SavedReader(const SavedReader&) = delete;
  SavedReader& operator=(const SavedReader&) = delete;

  bool good() const { return file_ != nullptr && good_; }
  std::uint64_t left() const { return left_; }
  bool get(void* data, std::size_t size);
  template <typename T>
  bool value(T& item) {
    static_assert(std::is_trivially_copyable_v<T>);
    return get(&item, sizeof(T));
  }
  template <typename T>
  bool array(std::vector<T>& items) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::uint64_t count = 0;
    if (!value(count) || count > left_ / sizeof(T)) return good_ = false;
    items.resize(count);
    return get(items.data(), count * sizeof(T));
  }
  bool text(std::string& item) {
    std::uint64_t size = 0;
    if (!value(size) || size > left_) return good_ = false;
    item.resize(size);
    return get(item.data(), size);
  }
  // The checksum that ends the file matches what was read, and nothing follows it.
  bool sum_matches();

 private:
  std::FILE* file_ = nullptr;
  std::uint64_t left_ = 0;
  bool good_ = true;
  StreamSum sum_;
};

// The first 8 bytes of a file of kept counts (TermWidener::save_counts)
// and of a base image.
constexpr char COUNTS_MAGIC[8] = {'Z', 'T', 'C', 'O', 'U', 'N', 'T', '3'};
constexpr char BASE_MAGIC[8] = {'Z', 'T', 'B', 'A', 'S', 'E', '0', '2'};

class PairTable;
struct Counts;

// The counts of a whole count written while it counts, so that no copy of
// its pairs is held: every pair of each partition (CountOptions::every_pair,
// in partition order), then the vocabulary, windows and doc texts, and the
// held graph derived from them when there is one (a byte, 1 when it
// follows). Tally::load_base reads the counts.
class BaseImage {
 public:
  explicit BaseImage(const std::filesystem::path& path);
  void add_partition(const PairTable& table);
  // Each counted text, with its doc id.
  void add_doc(std::string_view doc_id, std::string_view text);
  // `held`, when given, writes the held graph. False when the file could
  // not be written (see SavedWriter).
  bool finish(const Counts& counts, const std::function<void(SavedWriter& out)>& held = {});
  bool written() const { return written_; }
  const std::string& error() const { return out_.error(); }

 private:
  SavedWriter out_;
  bool written_ = false;
  std::vector<std::uint64_t> docs_;
};

}  // namespace zirn::term_graph
