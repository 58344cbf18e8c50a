/*
 * Opens a zip archive held in memory through libzip, lists its entries once, and streams members
 * out under limits. The limits cover entry count, size of a single member, total decompressed
 * bytes, and expansion relative to the archive's size. open loads the file and hands the bytes to
 * open_bytes. Reading by name goes through find to read(index) and then read_stream. total_read_
 * grows across every read on one archive, so all reads share the total budget. The package helpers
 * turn a link target and a directory into a normalised path inside the archive, refusing external
 * URIs and paths that climb above the root.
 */
#include "ingest/readers/zip_archive.h"

#include <zip.h>

#include <cstdint>
#include <new>
#include <unordered_map>

#include "common/files.h"
#include "common/hex.h"
#include "ingest/readers/file_input.h"

namespace zirn::readers {

// The destructor body runs before members are destroyed, so the archive is discarded while `bytes`
// still holds the buffer it reads from. first_by_name maps each name to its first index.
struct ZipArchive::Handle {
  std::string bytes;  // the archive; libzip reads from it in place
  zip_t* archive = nullptr;
  std::unordered_map<std::string, std::uint64_t> first_by_name;

  ~Handle() {
    if (archive != nullptr) zip_discard(archive);
  }
};

namespace {

// Only a string of decimal digits counts. An empty value, "0", any other character, or a value too
// large for 64 bits all give `fallback`.
std::uint64_t env_count(const char* name, std::uint64_t fallback) {
  const std::optional<std::string> value = env_var(name);
  if (!value) return fallback;
  std::uint64_t parsed = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return fallback;
    // Guarantees that parsed * 10 + 9 still fits, so the next step cannot wrap.
    if (parsed > (UINT64_MAX - 9) / 10) return fallback;
    parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return parsed == 0 ? fallback : parsed;
}

// Codes without a fixed message use libzip's own text, prefixed "Bad zip file: ".
std::string open_message(int code) {
  switch (code) {
    case ZIP_ER_NOZIP:
      return "File is not a zip file";
    case ZIP_ER_INCONS:
      return "Bad zip file: inconsistent central directory";
    case ZIP_ER_MEMORY:
      return "out of memory while opening the archive";
    default: {
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      std::string message = zip_error_strerror(&error);
      zip_error_fini(&error);
      return "Bad zip file: " + message;
    }
  }
}

// Each entry's index is its position. A name libzip cannot give becomes "". Size and encryption
// are set only when the stat succeeds and marks that field valid; otherwise they keep ZipEntry's
// defaults.
std::vector<ZipEntry> list_entries(zip_t* archive, std::uint64_t count) {
  std::vector<ZipEntry> entries;
  entries.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    ZipEntry entry;
    entry.index = i;
    const char* name = zip_get_name(archive, i, ZIP_FL_ENC_STRICT);
    entry.name = name != nullptr ? name : "";
    entry.is_directory = !entry.name.empty() && entry.name.back() == '/';
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, i, 0, &stat) == 0) {
      if (stat.valid & ZIP_STAT_SIZE) entry.declared_size = stat.size;
      if (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) {
        entry.encrypted = stat.encryption_method != ZIP_EM_NONE;
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

ZipError error(ZipErrorKind kind, std::string message) { return ZipError{kind, std::move(message)}; }

// Closes a zip_file_t on every way out.
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

// Each count may be overridden by the environment; an invalid or zero value keeps the default. The
// expansion ratio always comes from the constant.
ZipLimits zip_limits() {
  ZipLimits limits;
  limits.max_member_bytes = env_count("ZIRN_ZIP_MAX_MEMBER_BYTES", ZipLimits::DEFAULT_MAX_MEMBER_BYTES);
  limits.max_total_bytes = env_count("ZIRN_ZIP_MAX_TOTAL_BYTES", ZipLimits::DEFAULT_MAX_TOTAL_BYTES);
  limits.max_entries = env_count("ZIRN_ZIP_MAX_ENTRIES", ZipLimits::DEFAULT_MAX_ENTRIES);
  limits.max_expansion_ratio = MAX_EXPANSION_RATIO;
  return limits;
}

// try_emplace keeps the earliest index when names repeat, so a lookup by name returns the first
// entry with that name.
ZipArchive::ZipArchive(std::unique_ptr<Handle> handle, std::vector<ZipEntry> entries,
                       const ZipLimits& limits)
    : handle_(std::move(handle)), entries_(std::move(entries)), limits_(limits) {
  for (const ZipEntry& entry : entries_) handle_->first_by_name.try_emplace(entry.name, entry.index);
}

ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::variant<ZipArchive, ZipError> ZipArchive::open(const std::string& path, const ZipLimits& limits) {
  auto loaded = load_file(path, reader_limits());
  if (auto* failure = std::get_if<LoadError>(&loaded)) {
    return error(ZipErrorKind::open_failed, failure->message);
  }
  return open_bytes(std::move(std::get<std::string>(loaded)), limits);
}

// An empty buffer is refused without calling libzip.
std::variant<ZipArchive, ZipError> ZipArchive::open_bytes(std::string bytes, const ZipLimits& limits) {
  if (bytes.empty()) return error(ZipErrorKind::open_failed, open_message(ZIP_ER_NOZIP));
  try {
    auto handle = std::make_unique<Handle>();
    // The bytes move into the heap-allocated Handle before the source is made. Moving the
    // unique_ptr later never moves the buffer, so the pointer given to libzip stays valid.
    handle->bytes = std::move(bytes);
    zip_error_t source_error;
    zip_error_init(&source_error);
    zip_source_t* source =
        zip_source_buffer_create(handle->bytes.data(), handle->bytes.size(), 0, &source_error);
    zip_error_fini(&source_error);
    if (source == nullptr) return error(ZipErrorKind::open_failed, open_message(ZIP_ER_MEMORY));
    zip_error_t open_error;
    zip_error_init(&open_error);
    handle->archive = zip_open_from_source(source, ZIP_RDONLY, &open_error);
    const int code = zip_error_code_zip(&open_error);
    zip_error_fini(&open_error);
    if (handle->archive == nullptr) {
      // A failed open leaves the source with the caller; after a successful open, the archive owns
      // it.
      zip_source_free(source);
      return error(ZipErrorKind::open_failed, open_message(code));
    }
    const zip_int64_t count = zip_get_num_entries(handle->archive, 0);
    if (count < 0) return error(ZipErrorKind::open_failed, open_message(ZIP_ER_INCONS));
    const auto entry_count = static_cast<std::uint64_t>(count);
    // The entry count is checked before list_entries walks and stats every entry.
    if (entry_count > limits.max_entries) {
      return error(ZipErrorKind::too_many_entries,
                   "archive lists " + std::to_string(entry_count) + " entries, more than the limit of " +
                       std::to_string(limits.max_entries));
    }
    auto entries = list_entries(handle->archive, entry_count);
    return ZipArchive(std::move(handle), std::move(entries), limits);
  } catch (const std::bad_alloc&) {
    return error(ZipErrorKind::open_failed, open_message(ZIP_ER_MEMORY));
  }
}

// Tries the exact name, then the name with its leading slash removed or added: "/a.xml" finds
// "a.xml", and "a.xml" finds "/a.xml".
std::optional<std::uint64_t> ZipArchive::find(std::string_view name) const {
  const auto& names = handle_->first_by_name;
  if (auto it = names.find(std::string(name)); it != names.end()) return it->second;
  if (!name.empty() && name.front() == '/') {
    if (auto it = names.find(std::string(name.substr(1))); it != names.end()) return it->second;
  } else if (auto it = names.find("/" + std::string(name)); it != names.end()) {
    return it->second;
  }
  return std::nullopt;
}

std::variant<std::string, ZipError> ZipArchive::read(std::string_view name) {
  const std::optional<std::uint64_t> index = find(name);
  if (!index) return error(ZipErrorKind::not_found, "There is no item named '" + std::string(name) + "' in the archive");
  return read(*index);
}

// The sink always returns true, so the whole member is gathered. A failed allocation while growing
// `data` becomes a read_failed error.
std::variant<std::string, ZipError> ZipArchive::read(std::uint64_t index) {
  try {
    std::string data;
    auto failure = read_stream(index, [&data](std::string_view chunk) {
      data.append(chunk);
      return true;
    });
    if (failure) return *std::move(failure);
    return data;
  } catch (const std::bad_alloc&) {
    return error(ZipErrorKind::read_failed, "out of memory while reading entry " + std::to_string(index));
  }
}

// Budgets are checked before opening, so an archive that has spent its allowance decompresses
// nothing more. During the read each chunk is counted before the checks, so a chunk that crosses a
// limit never reaches the sink. It still counts toward total_read_, as do chunks read before a
// sink stops early.
std::optional<ZipError> ZipArchive::read_stream(std::uint64_t index,
                                                const std::function<bool(std::string_view)>& sink) {
  if (index >= entries_.size()) {
    return error(ZipErrorKind::not_found, "no entry at index " + std::to_string(index));
  }
  const ZipEntry& entry = entries_[index];
  if (entry.encrypted) {
    return error(ZipErrorKind::encrypted, "File '" + entry.name + "' is encrypted, password required for extraction");
  }
  if (total_read_ >= limits_.max_total_bytes) return archive_over_budget();
  if (total_read_ >= expansion_allowance()) return expanded_too_far();
  // The unique_ptr closes the member on every return below.
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(handle_->archive, index, 0));
  if (!file) {
    zip_error_t* failure = zip_get_error(handle_->archive);
    const int code = zip_error_code_zip(failure);
    std::string message = zip_error_strerror(failure);
    // The error is cleared after copying, so a later failure on this archive does not report a
    // stale code.
    zip_error_clear(handle_->archive);
    if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD) {
      return error(ZipErrorKind::encrypted, "File '" + entry.name + "' is encrypted");
    }
    return error(ZipErrorKind::read_failed, "cannot read '" + entry.name + "': " + message);
  }
  std::uint64_t member_bytes = 0;
  // A 64 KiB buffer on the stack; each chunk handed to the sink points into it and is only valid
  // during that call.
  char buffer[1 << 16];
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      std::string message = zip_error_strerror(zip_file_get_error(file.get()));
      return error(ZipErrorKind::read_failed, "cannot read '" + entry.name + "': " + message);
    }
    // A read of zero bytes means the member is complete.
    if (got == 0) return std::nullopt;
    const auto count = static_cast<std::uint64_t>(got);
    total_read_ += count;
    member_bytes += count;
    if (member_bytes > limits_.max_member_bytes) {
      return error(ZipErrorKind::member_too_large, "member '" + entry.name + "' is larger than the limit of " +
                                                       std::to_string(limits_.max_member_bytes) + " bytes");
    }
    if (total_read_ > limits_.max_total_bytes) return archive_over_budget();
    if (total_read_ > expansion_allowance()) return expanded_too_far();
    // A sink that returns false stops the read early, and that counts as success.
    if (!sink(std::string_view(buffer, static_cast<std::size_t>(count)))) return std::nullopt;
  }
}

// The size of the compressed archive; the expansion allowance is measured against it.
std::uint64_t ZipArchive::archive_bytes() const { return handle_->bytes.size(); }

std::uint64_t ZipArchive::expansion_allowance() const {
  // A ratio of zero turns the expansion check off.
  if (limits_.max_expansion_ratio == 0) return UINT64_MAX;
  return readers::expansion_allowance(archive_bytes(), limits_.max_expansion_ratio, limits_.expansion_floor_bytes);
}

std::string ZipArchive::expansion_message() const {
  return readers::expansion_message(archive_bytes(), limits_.max_expansion_ratio, limits_.expansion_floor_bytes);
}

ZipError ZipArchive::expanded_too_far() const { return error(ZipErrorKind::expansion, "archive " + expansion_message()); }

ZipError ZipArchive::archive_over_budget() const {
  return error(ZipErrorKind::archive_budget, "archive uncompressed size exceeds the limit of " +
                                                 std::to_string(limits_.max_total_bytes) + " bytes");
}

// Keeps everything up to and including the last slash: "word/document.xml" gives "word/", and a
// name without a slash gives "".
std::string package_dir(std::string_view part_name) {
  const std::size_t slash = part_name.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(part_name.substr(0, slash + 1));
}

namespace {

// "%20" becomes a space. A '%' without two hex digits after it is copied unchanged. Decoded bytes
// may include '/' or NUL, which resolve_package_path then sees as a separator or refuses.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// "scheme:" before any '/' marks an external URI ("http:", "mailto:", "file:").
bool has_scheme(std::string_view target) {
  // A colon at the very start is not a scheme, and neither is a colon after a slash: "a/b:c" is a
  // path.
  const std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::size_t slash = target.find('/');
  return slash == std::string_view::npos || colon < slash;
}

}  // namespace

// The fragment and query are cut first. Empty targets, external URIs and "//" network paths are
// refused. A leading '/' is taken from the archive root and ignores base_dir. Decoding happens
// before splitting, so "%2e%2e" acts as "..". For example, base "word/" with target
// "../media/a.png" gives the parts word, .., media and a.png; ".." pops "word", leaving
// "media/a.png". A ".." with nothing left to pop, or a path with no parts left, gives nullopt.
std::optional<std::string> resolve_package_path(std::string_view base_dir, std::string_view target) {
  const std::size_t cut = target.find_first_of("#?");
  if (cut != std::string_view::npos) target = target.substr(0, cut);
  if (target.empty() || has_scheme(target) || target.starts_with("//")) return std::nullopt;
  std::string path;
  if (target.front() == '/') {
    path = percent_decode(target.substr(1));
  } else {
    path = std::string(base_dir);
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path += percent_decode(target);
  }
  if (path.find('\\') != std::string::npos) {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  // `<=` lets the part after the last slash be processed, even when it is empty.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      if (part.find('\0') != std::string_view::npos) return std::nullopt;
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out.push_back('/');
    out += part;
  }
  return out;
}

}  // namespace zirn::readers
