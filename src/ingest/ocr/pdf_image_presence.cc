#include "ingest/ocr/pdf_image_presence.h"
#include "common/hex.h"

#include <cstddef>
#include <string>

namespace zirn::readers {
namespace {

bool is_white(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

bool is_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}

// A scan over the bytes, one token at a time.
class Scanner {
 public:
  explicit Scanner(std::string_view bytes) : bytes_(bytes) {}

  bool finds_image() {
    bool after_subtype = false;
    while (at_ < bytes_.size()) {
      const char c = bytes_[at_];
      if (is_white(c)) {
        ++at_;
      } else if (c == '/') {
        const std::string name = read_name();
        if (after_subtype && name == "Image") return true;
        after_subtype = name == "Subtype";
      } else {
        after_subtype = false;
        skip_other(c);
      }
    }
    return unsure_;
  }

 private:
  // The name at `at_` (a "/"), with #xx escapes decoded.
  std::string read_name() {
    std::string name;
    for (++at_; at_ < bytes_.size() && !is_white(bytes_[at_]) && !is_delimiter(bytes_[at_]); ++at_) {
      const char c = bytes_[at_];
      if (c == '#' && at_ + 2 < bytes_.size() && hex_value(bytes_[at_ + 1]) >= 0 && hex_value(bytes_[at_ + 2]) >= 0) {
        name.push_back(static_cast<char>(hex_value(bytes_[at_ + 1]) * 16 + hex_value(bytes_[at_ + 2])));
        at_ += 2;
      } else {
        name.push_back(c);
      }
    }
    return name;
  }

  void skip_other(char c) {
    if (c == '%') {
      skip_past_line();
    } else if (c == '(') {
      skip_string();
    } else if (starts_stream_data()) {
      skip_stream_data();
    } else {
      ++at_;
    }
  }

  void skip_past_line() {
    while (at_ < bytes_.size() && bytes_[at_] != '\n' && bytes_[at_] != '\r') ++at_;
  }

  // A literal string: balanced parentheses, backslash escapes.
  void skip_string() {
    int depth = 0;
    for (; at_ < bytes_.size(); ++at_) {
      const char c = bytes_[at_];
      if (c == '\\') {
        ++at_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        ++at_;
        return;
      }
    }
    unsure_ = true;  // never closed
  }

  // The keyword "stream" at `at_`, ending its line.
  bool starts_stream_data() const {
    static constexpr std::string_view KEYWORD = "stream";
    if (bytes_.substr(at_, KEYWORD.size()) != KEYWORD) return false;
    if (at_ > 0 && !is_white(bytes_[at_ - 1]) && bytes_[at_ - 1] != '>') return false;
    const std::size_t next = at_ + KEYWORD.size();
    return next < bytes_.size() && (bytes_[next] == '\n' || bytes_[next] == '\r');
  }

  // Stream data may hold any bytes; the scan resumes after "endstream".
  void skip_stream_data() {
    const std::size_t end = bytes_.find("endstream", at_ + 6);
    if (end == std::string_view::npos) unsure_ = true;  // the rest is unread
    at_ = end == std::string_view::npos ? bytes_.size() : end + 9;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
  bool unsure_ = false;  // part of the file could not be scanned
};

}  // namespace

bool pdf_may_hold_images(std::string_view bytes) { return Scanner(bytes).finds_image(); }

}  // namespace zirn::readers
