#pragma once
// The direct download of one model file: where it goes (ModelLocation), the
// progress reports, and the transfer itself. onboard_llm.h builds the
// built-in model's location, locking and messages on top of it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zirn {

inline constexpr std::string_view MODEL_USER_AGENT = "ZIRN-Retrieval/0.2.2";
// Bytes written to disk per piece (one progress report each).
inline constexpr std::size_t DOWNLOAD_PIECE_BYTES = 1'048'576;

// Called after every piece written: (bytes written so far, announced total
// or 0 when the server announced none).
using DownloadProgress = std::function<void(std::int64_t downloaded, std::int64_t total)>;

// Where one model file lives and where it comes from. The module-level
// operations use default_model_location(); tests point one at a temp folder
// and a loopback server.
struct ModelLocation {
  std::filesystem::path dir;
  std::string file_name;
  std::string url;

  std::filesystem::path model_path() const { return dir / file_name; }
  // The model path with its last extension replaced by ".tmp".
  std::filesystem::path temp_path() const;
};

// The console progress line for `downloaded` of `total` (> 0) bytes:
// "\r  [<50 cells>] <pct>% (<done>/<total> MB)".
std::string format_progress_line(std::int64_t downloaded, std::int64_t total);

// GETs location.url (redirects followed) into location.temp_path() in pieces
// of DOWNLOAD_PIECE_BYTES, reporting progress after each (to `callback`, or
// as the console progress line when it is empty), then renames it onto
// location.model_path() and prints "Model saved to: <path>".
// Throws std::runtime_error with the underlying failure text (HTTP status,
// transport error, short body, write or rename failure) after removing the
// temporary file. REQUIRES: the caller holds the model folder's lock.
void download_model_file(const ModelLocation& location, const DownloadProgress& callback);

}  // namespace zirn
