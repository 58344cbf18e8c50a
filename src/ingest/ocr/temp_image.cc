/*
 * Encodes an image as PNG into a newly created, uniquely named file in the temporary folder and
 * returns its path; TempImageFile's destructor unlinks that path. Encoding runs before the file
 * exists, so an encoding failure leaves nothing behind. Once the file exists, a failed write or
 * close removes it before the error is rethrown.
 */
#include "ingest/ocr/temp_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "ingest/ocr/image_codec.h"

namespace zirn::readers {
namespace {

std::string temp_folder() {
  if (std::optional<std::string> dir = env_var("TMPDIR")) return *dir;
  return "/tmp";
}

void write_all(int fd, const std::string& bytes, const std::string& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    // A write interrupted by a signal is retried, and a short write loops for the remaining bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "write " + path);
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string _image_to_path(const Image& img) {
  const std::string png = encode_image(img, ImageFormat::png);  // before any file exists
  std::string pattern = (std::filesystem::path(temp_folder()) / "zirn-ocr-XXXXXX.png").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // The suffix length 4 keeps ".png" out of the six X's that mkstemps replaces.
  const int fd = ::mkstemps(name.data(), 4);  // mode 0600
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create a temporary file in " + temp_folder());
  const std::string path(name.data());
  try {
    write_all(fd, png, path);
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    // errno is saved first because unlink may overwrite it.
    const int error = errno;
    ::unlink(path.c_str());
    throw std::system_error(error, std::generic_category(), "close " + path);
  }
  return path;
}

TempImageFile::~TempImageFile() { ::unlink(path_.c_str()); }

}  // namespace zirn::readers
