// Downloaded documents: recognised by the suffix of their address, read
// through the document readers from a private temporary file.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/console.h"
#include "common/http_client.h"
#include "common/text.h"
#include "ingest/reader_pool.h"
#include "ingest/web_harvester.h"
#include "ingest/web_url.h"

namespace zirn {
namespace {

// Entries are lowercase with their leading dot; candidates are lowered before comparison.
constexpr std::array<std::string_view, 31> _FILE_EXTENSIONS = {
    ".pdf",  ".txt", ".md",   ".csv", ".tsv",  ".docx", ".doc", ".xlsx", ".xls", ".pptx", ".ppt",
    ".rtf",  ".epub", ".json", ".xml", ".yaml", ".yml", ".toml", ".py",  ".js",  ".ts",   ".java",
    ".c",    ".cpp", ".go",   ".rs",  ".rb",   ".sh",   ".sql",  ".css", ".log"};

// An exact match on the whole suffix, so ".gz" from "a.tar.gz" is not a document.
bool is_document_suffix(std::string_view suffix) {
  std::string lower = ascii_lower(suffix);
  for (std::string_view known : _FILE_EXTENSIONS) {
    if (known == lower) return true;
  }
  return false;
}

// The address's path suffix, letter case kept, when it names a document; "".
std::string document_suffix(const std::string& url) {
  // Empty addresses end here without being parsed; parse errors also give "".
  if (url.empty()) return "";
  try {
    std::string suffix = path_suffix(url_parse(url).path);
    return is_document_suffix(suffix) ? suffix : "";
  } catch (const std::invalid_argument&) {
    return "";
  }
}

// The order is final address, then requested address, then content type. For example, final
// "/download" and requested "/t.csv" give ".csv"; neither with type "Application/PDF" gives
// ".pdf"; anything else gives ".txt".
std::string choose_suffix(const std::string& url, const std::string& requested_url, std::string_view content_type) {
  std::string suffix = document_suffix(url);
  if (suffix.empty()) suffix = document_suffix(requested_url);
  if (!suffix.empty()) return suffix;
  return ascii_lower(content_type).find("pdf") != std::string::npos ? ".pdf" : ".txt";
}

// A file made by mkstemps (mode 0600), removed when this goes out of scope.
class TempDocument {
 public:
  // mkstemps fills in the six X characters in place and keeps the last suffix.size() characters,
  // so it needs a writable, null-terminated copy. A missing temporary directory makes it fail, and
  // that failure is thrown.
  explicit TempDocument(const std::string& suffix) {
    std::filesystem::path dir = std::filesystem::temp_directory_path();
    std::string name = (dir / "zirn-web-XXXXXX").string() + suffix;
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    fd_ = ::mkstemps(buffer.data(), static_cast<int>(suffix.size()));
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file in " + dir.string());
    path_.assign(buffer.data());
  }
  // The destructor closes the file if it is still open and removes it, ignoring errors, so an
  // exception anywhere still leaves no file behind.
  ~TempDocument() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TempDocument(const TempDocument&) = delete;
  TempDocument& operator=(const TempDocument&) = delete;

  void write_all_and_close(std::string_view data) {
    while (!data.empty()) {
      // Loops over partial writes and retries on EINTR; a zero-byte write counts as failure.
      ssize_t written = ::write(fd_, data.data(), data.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path_);
      data.remove_prefix(static_cast<std::size_t>(written));
    }
    int fd = fd_;
    // Cleared before close, so the destructor never closes the descriptor a second time, even when
    // close fails.
    fd_ = -1;
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot close " + path_);
  }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

bool _is_file_url(std::string_view url) {
  try {
    // The path is lowered before its suffix is taken; a query such as "?file=a.pdf" is not part of
    // the path.
    return is_document_suffix(path_suffix(ascii_lower(url_parse(url).path)));
  } catch (const std::invalid_argument&) {
    return false;
  }
}

std::string _read_file_url(std::string_view data, const std::string& url, std::string_view content_type,
                           const std::string& requested_url) {
  try {
    // Every failure, whether creating, writing or reading the file, ends in the warning below with
    // an empty text. The file is removed when this scope ends.
    TempDocument file(choose_suffix(url, requested_url, content_type));
    file.write_all_and_close(data);
    return read_document(file.path()).text;
  } catch (const std::exception& error) {
    console_line("  Warning: failed to read " + redact_url_credentials(url) + ": " +
                 redact_url_credentials(error.what()));
    return "";
  }
}

}  // namespace zirn
