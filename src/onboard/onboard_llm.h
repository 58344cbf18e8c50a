#pragma once
// The built-in model file: where it lives, whether it is present, the
// one-time download, and deleting it.
//
// Only the direct download route exists here (no model-hub client): an HTTP
// GET of DOWNLOAD_URL streamed to "<name>.tmp" beside the model file, then
// renamed into place. A body shorter than the announced Content-Length is a
// failure and never becomes the model file. Concurrent downloads (threads or
// processes sharing the model folder) are serialised by an advisory lock on
// the folder; the waiter finds the model present and downloads nothing.
//
// Thread-safe. Console output goes through common/console.h.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "onboard/model_download.h"

namespace zirn {

inline constexpr std::string_view MODEL_REPO = "Qwen/Qwen2.5-1.5B-Instruct-GGUF";
inline constexpr std::string_view MODEL_FILE = "qwen2.5-1.5b-instruct-q4_k_m.gguf";
inline constexpr double MODEL_SIZE_GB = 1.12;
// A model file must be strictly larger than this to count as present.
inline constexpr std::uintmax_t MODEL_MIN_BYTES = 100'000'000;
// The hub's base address unless $ZIRN_MODEL_HUB_URL names another (a mirror).
inline constexpr std::string_view DEFAULT_MODEL_HUB_URL = "https://huggingface.co/";

// "~/.zirn/models", fixed when the library loads ($HOME, else the passwd entry).
extern const std::filesystem::path MODEL_DIR;
// Hub base + MODEL_REPO + "/resolve/main/" + MODEL_FILE, fixed at load.
extern const std::string DOWNLOAD_URL;

// MODEL_DIR, MODEL_FILE and DOWNLOAD_URL.
ModelLocation default_model_location();

// A failed direct download. what() is the full manual-download message; the
// underlying failure is nested (std::rethrow_if_nested).
class ModelDownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// MODEL_DIR / MODEL_FILE. Touches nothing.
std::filesystem::path get_model_path();
// True when the model file exists and is larger than MODEL_MIN_BYTES.
// Reads metadata only; never throws.
bool model_exists();
bool model_exists(const ModelLocation& location);

// The model file's path, downloading it first when it is absent (banner and
// progress bar on the console, or `callback` instead of the bar).
// Throws std::filesystem::filesystem_error when the folder can't be made,
// ModelDownloadError when the download fails (no temporary file is left).
std::filesystem::path ensure_model(const DownloadProgress& callback = nullptr);
std::filesystem::path ensure_model(const ModelLocation& location, const DownloadProgress& callback = nullptr);

// Deletes the model file when present; prints "Deleted: <path>" or
// "No model found to delete.". The temporary file is left alone.
void delete_model();
void delete_model(const ModelLocation& location);

}  // namespace zirn
