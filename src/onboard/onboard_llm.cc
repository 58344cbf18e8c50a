/*
 * Fixes where the built-in model file lives and where it is fetched from, and fetches it at most
 * once per folder. MODEL_DIR and DOWNLOAD_URL are computed during static initialisation from HOME,
 * or the passwd entry, and ZIRN_MODEL_HUB_URL; default_model_location bundles them for the
 * overloads that take no location. ensure_model checks presence by size, takes an exclusive flock
 * on the folder, checks again, and only then prints the banner and calls download_model_file,
 * wrapping any failure in a ModelDownloadError that carries manual download instructions and nests
 * the cause.
 */
#include "onboard/onboard_llm.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "common/console.h"
#include "common/files.h"
#include "common/pyfmt.h"

namespace zirn {
namespace {

// Falls back from HOME to the passwd entry and last to the working folder.
std::filesystem::path home_dir() {
  if (std::optional<std::string> home = env_var("HOME")) return *home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return std::filesystem::current_path();
}

std::string hub_base_url() {
  std::string base = env_var("ZIRN_MODEL_HUB_URL").value_or(std::string(DEFAULT_MODEL_HUB_URL));
  if (base.back() != '/') base.push_back('/');
  return base;
}

// An exclusive advisory lock on the model folder, held for one download.
// flock() locks per open file description, so it also serialises threads of
// one process, each of which opens the folder anew.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + dir.string());
    // The non-blocking attempt comes first so the waiting message appears only when another holder
    // exists.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    console_line("Another download of the model is running; waiting for it to finish...");
    // Retries on EINTR; any other error closes the descriptor itself, because a throwing
    // constructor never runs the destructor.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::generic_category(), "cannot lock " + dir.string());
    }
  }
  ~FolderLock() { ::close(fd_); }  // closing releases the lock
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

void print_banner(const ModelLocation& location) {
  const std::string rule(60, '=');
  console_line("\n" + rule);
  console_line("  ZIRN \u2014 Downloading built-in AI model (one-time)");
  // py_repr prints 1.12 as "1.12".
  console_line("  Model: Qwen2.5-1.5B-Instruct (" + py_repr(MODEL_SIZE_GB) + " GB)");
  console_line("  Saving to: " + location.dir.string());
  console_line(rule + "\n");
}

std::string manual_download_message(const ModelLocation& location, const std::string& cause) {
  return "Failed to download model: " + cause + "\nYou can manually download it from:\n  " + location.url +
         "\nAnd place it at:\n  " + location.model_path().string();
}

}  // namespace

// Set during static initialisation, so changing HOME or ZIRN_MODEL_HUB_URL afterwards has no
// effect on these values.
const std::filesystem::path MODEL_DIR = home_dir() / ".zirn" / "models";
const std::string DOWNLOAD_URL =
    hub_base_url() + std::string(MODEL_REPO) + "/resolve/main/" + std::string(MODEL_FILE);

ModelLocation default_model_location() { return {MODEL_DIR, std::string(MODEL_FILE), DOWNLOAD_URL}; }

std::filesystem::path get_model_path() { return MODEL_DIR / MODEL_FILE; }

bool model_exists() { return model_exists(default_model_location()); }

// Uses the error_code overloads so it never throws; a file of exactly MODEL_MIN_BYTES counts as
// absent and is downloaded again.
bool model_exists(const ModelLocation& location) {
  std::error_code error;
  const std::filesystem::path path = location.model_path();
  if (!std::filesystem::is_regular_file(path, error)) return false;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return !error && size > MODEL_MIN_BYTES;
}

std::filesystem::path ensure_model(const DownloadProgress& callback) {
  return ensure_model(default_model_location(), callback);
}

std::filesystem::path ensure_model(const ModelLocation& location, const DownloadProgress& callback) {
  if (model_exists(location)) return location.model_path();
  // The folder must exist before FolderLock opens it.
  std::filesystem::create_directories(location.dir);
  FolderLock lock(location.dir);
  // Another process may have finished the download while this one waited.
  if (model_exists(location)) return location.model_path();

  print_banner(location);
  console_line("Downloading from " + location.url);
  console_line("This may take a few minutes on a typical connection...\n");
  try {
    download_model_file(location, callback);
  } catch (const std::exception& error) {
    // The original exception stays reachable through std::rethrow_if_nested while what() holds the
    // manual route.
    std::throw_with_nested(ModelDownloadError(manual_download_message(location, error.what())));
  }
  return location.model_path();
}

void delete_model() { delete_model(default_model_location()); }

void delete_model(const ModelLocation& location) {
  const std::filesystem::path path = location.model_path();
  std::error_code error;
  // remove reports false both when the file is absent and when removal fails, so both cases print
  // the second message.
  if (std::filesystem::remove(path, error)) {
    console_line("Deleted: " + path.string());
    return;
  }
  console_line("No model found to delete.");
}

}  // namespace zirn
