#pragma once
// A cancel flag that long work checks between its steps (files of an
// ingest, files of a refresh). Copies share one flag, so the owner keeps a
// copy and hands others out.
//
// Thread-safe: any thread may cancel or check at any time.

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace zirn {

// Thrown by work that stopped because its token was cancelled; nothing of
// the step under way has been stored.
class Cancelled : public std::runtime_error {
 public:
  explicit Cancelled(const std::string& what = "cancelled: the server is stopping") : std::runtime_error(what) {}
};

class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void cancel() const { flag_->store(true, std::memory_order_release); }
  bool cancelled() const { return flag_->load(std::memory_order_acquire); }
  // Throws Cancelled once cancel() was called on any copy.
  void throw_if_cancelled() const {
    if (cancelled()) throw Cancelled();
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace zirn
