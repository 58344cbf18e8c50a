#pragma once
// The one error type HTTP handlers throw; the app turns it into the error body.

#include <stdexcept>
#include <string>

namespace zirn {

// Ends a request with `status` and the body {"error": detail, "detail": detail}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail)
      : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}
  int status() const { return status_; }
  const std::string& detail() const { return detail_; }

 private:
  int status_;
  std::string detail_;
};

}  // namespace zirn
