#include "common/spooled_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zirn::http {

SpooledBody::SpooledBody(const std::filesystem::path& dir) {
  std::string name = (dir / ".upload-XXXXXX").string();
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);  // 0600
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create an upload file in " + dir.string());
  ::unlink(name.c_str());
}

SpooledBody::~SpooledBody() {
  if (fd_ >= 0) ::close(fd_);
}

bool SpooledBody::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
    size_ += static_cast<std::uint64_t>(written);
  }
  return true;
}

std::filesystem::path SpooledBody::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace zirn::http
