#pragma once
// A bind mount for a test's lifetime. Mounting needs root and a container
// that allows it: when the mount fails, mounted() is false and the test
// skips. Declare it after the temp folders it uses, so that it is undone
// before they are removed (removing through a live bind mount would empty
// its source).

#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace zirn::testing {

class BindMount {
 public:
  BindMount(const std::filesystem::path& source, const std::filesystem::path& target) : target_(target) {
    std::filesystem::create_directories(target);
    mounted_ = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path target_;
  bool mounted_ = false;
};

}  // namespace zirn::testing
