#pragma once
// Bounded reading of ZIP packages (OOXML, OpenDocument, EPUB, plain ZIP).
//
// Every byte handed out is counted while it is inflated: a member stops at the
// per-member budget and the archive stops at the per-archive budget and at
// its expansion bound (a multiple of its own size, see reader_bounds.h),
// whatever sizes the archive declares. Archives with more entries than the entry cap
// are refused at open. Nothing is written to disk.
//
// Thread-safety: a ZipArchive is not safe for concurrent use; separate
// instances (also of the same file) are independent. Never throws except
// std::bad_alloc from the standard containers, which read() turns into a
// ZipError as well.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ingest/readers/reader_bounds.h"

namespace zirn::readers {

struct ZipLimits {
  // Largest uncompressed member read: $ZIRN_ZIP_MAX_MEMBER_BYTES.
  std::uint64_t max_member_bytes = DEFAULT_MAX_MEMBER_BYTES;
  // Largest sum of uncompressed bytes read from one archive (all reads of one
  // ZipArchive together): $ZIRN_ZIP_MAX_TOTAL_BYTES.
  std::uint64_t max_total_bytes = DEFAULT_MAX_TOTAL_BYTES;
  // Most entries an archive may list: $ZIRN_ZIP_MAX_ENTRIES.
  std::uint64_t max_entries = DEFAULT_MAX_ENTRIES;
  // All reads of one archive together stop past expansion_allowance() of
  // the archive's size with these two; a ratio of 0 sets no such bound.
  // zip_limits() sets the readers' bound; an archive that is not a
  // document (a backup) keeps none.
  std::uint64_t max_expansion_ratio = 0;
  std::uint64_t expansion_floor_bytes = EXPANSION_FLOOR_BYTES;

  static constexpr std::uint64_t DEFAULT_MAX_MEMBER_BYTES = 256ull << 20;
  static constexpr std::uint64_t DEFAULT_MAX_TOTAL_BYTES = 1ull << 30;
  static constexpr std::uint64_t DEFAULT_MAX_ENTRIES = 100000;
};

// The limits in force now, read from the environment on each call (a value
// that is not a positive whole number keeps the default), with the readers'
// expansion bound (MAX_EXPANSION_RATIO).
ZipLimits zip_limits();

enum class ZipErrorKind {
  open_failed,      // missing/unreadable file, not a ZIP, damaged directory
  too_many_entries, // more entries than max_entries (at open)
  not_found,        // no entry of that name / index out of range
  encrypted,        // entry is encrypted (no password is ever tried)
  member_too_large, // the entry inflated past max_member_bytes
  archive_budget,   // the archive's total budget is spent
  expansion,        // the archive inflated past its expansion bound
  read_failed,      // corrupt data, CRC mismatch, unsupported method, no memory
};

struct ZipError {
  ZipErrorKind kind;
  std::string message;  // human-readable, ready to follow an error tag
};

struct ZipEntry {
  std::uint64_t index = 0;         // position in the central directory
  std::string name;                // UTF-8 (CP437 converted unless flagged UTF-8)
  std::uint64_t declared_size = 0; // as declared; NOT trusted for budgets
  bool is_directory = false;       // name ends with '/'
  bool encrypted = false;
};

class ZipArchive {
 public:
  // Opens the archive at `path`. Refuses archives listing more than
  // `limits.max_entries` entries (too_many_entries) and anything libzip can't
  // open (open_failed, message like "File is not a zip file").
  static std::variant<ZipArchive, ZipError> open(const std::string& path,
                                                 const ZipLimits& limits = zip_limits());
  // The same for an archive held in memory (the bytes are kept by the object).
  static std::variant<ZipArchive, ZipError> open_bytes(std::string bytes,
                                                       const ZipLimits& limits = zip_limits());

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // All entries in central-directory order (entries()[i].index == i).
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Index of the FIRST entry named exactly `name` (duplicates: read by index
  // to reach the others). Also finds a name that differs only by a leading
  // '/', which some writers store.
  std::optional<std::uint64_t> find(std::string_view name) const;

  // The uncompressed bytes of the entry at `index` / named `name` (first
  // match). Bytes are counted while inflating; a member past its budget or an
  // archive past its budget gives member_too_large / archive_budget and
  // nothing partial; so does one past the expansion bound (expansion).
  // Failures never disable later reads, except that a spent archive budget
  // or expansion bound stays spent.
  std::variant<std::string, ZipError> read(std::uint64_t index);
  std::variant<std::string, ZipError> read(std::string_view name);

  // Streams the entry at `index` to `sink` in chunks as it inflates, under the
  // same budgets (a chunk that would pass a budget is not delivered). `sink`
  // returns false to stop early (not an error). nullopt on success.
  std::optional<ZipError> read_stream(std::uint64_t index,
                                      const std::function<bool(std::string_view chunk)>& sink);

  // Uncompressed bytes counted against the archive budget so far.
  std::uint64_t bytes_read() const { return total_read_; }
  // The size of the archive file itself.
  std::uint64_t archive_bytes() const;
  // What the archive may expand to: expansion_allowance() of its size under
  // these limits. Readers hold the text they make from it to the same bound.
  std::uint64_t expansion_allowance() const;
  // "expands past <allowance> bytes, the bound for a file of <size> bytes".
  std::string expansion_message() const;
  const ZipLimits& limits() const { return limits_; }

 private:
  struct Handle;
  ZipArchive(std::unique_ptr<Handle> handle, std::vector<ZipEntry> entries, const ZipLimits& limits);
  ZipError archive_over_budget() const;
  ZipError expanded_too_far() const;

  std::unique_ptr<Handle> handle_;
  std::vector<ZipEntry> entries_;
  ZipLimits limits_;
  std::uint64_t total_read_ = 0;
};

// The folder part of a package part name, with its trailing slash:
// "word/document.xml" -> "word/", "content.opf" -> "".
std::string package_dir(std::string_view part_name);

// Resolves a link `target` (an OPC relationship Target, an OPF/XHTML href)
// found in a part inside folder `base_dir` (as given by package_dir) to a part
// name inside the package. Drops a "#fragment" and "?query", percent-decodes,
// treats a leading '/' as the package root, and resolves "." and "..".
// Returns nullopt for an external link (a scheme such as "http:" or a
// "//host" form), an empty result, or a path that climbs above the root.
std::optional<std::string> resolve_package_path(std::string_view base_dir, std::string_view target);

}  // namespace zirn::readers
