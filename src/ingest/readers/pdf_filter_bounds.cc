#include "ingest/readers/pdf_filter_bounds.h"

#include <algorithm>

#include "common/hex.h"

namespace zirn::readers {
namespace {

constexpr std::string_view FAULT_PREFIX = "stream filters: ";
// Bytes all arrays may take to read, beyond the file's own size this many
// times: arrays that don't overlap take the file once at most.
constexpr std::uint64_t SCAN_BYTES_PER_FILE_BYTE = 4;
constexpr std::uint64_t SCAN_FLOOR_BYTES = 1u << 20;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

bool is_delimiter(char c) { return std::string_view("()<>[]{}/%").find(c) != std::string_view::npos; }

bool is_regular(char c) { return !is_space(c) && !is_delimiter(c); }

class FilterScan {
 public:
  explicit FilterScan(std::string_view bytes)
      : bytes_(bytes), scan_room_(SCAN_FLOOR_BYTES + SCAN_BYTES_PER_FILE_BYTE * bytes.size()) {}

  std::optional<std::string> run() {
    for (std::size_t at = bytes_.find('/'); at != std::string_view::npos && !fault_;
         at = bytes_.find('/', at + 1)) {
      std::size_t end = at + 1;
      const std::string name = read_name(end);
      if (name == "Filter" || name == "F") value_after(end);
    }
    return std::move(fault_);
  }

 private:
  // The name starting at `pos` (after its "/"), its escapes decoded; `pos`
  // ends past it.
  std::string read_name(std::size_t& pos) const {
    std::string name;
    while (pos < bytes_.size() && is_regular(bytes_[pos]) && name.size() <= 8) {
      if (bytes_[pos] == '#' && pos + 2 < bytes_.size() && hex_value(bytes_[pos + 1]) >= 0 &&
          hex_value(bytes_[pos + 2]) >= 0) {
        name.push_back(static_cast<char>(hex_value(bytes_[pos + 1]) * 16 + hex_value(bytes_[pos + 2])));
        pos += 3;
      } else {
        name.push_back(bytes_[pos++]);
      }
    }
    return name;
  }

  void skip_space(std::size_t& pos) const {
    while (pos < bytes_.size()) {
      if (bytes_[pos] == '%') {
        while (pos < bytes_.size() && bytes_[pos] != '\n' && bytes_[pos] != '\r') ++pos;
      } else if (is_space(bytes_[pos])) {
        ++pos;
      } else {
        return;
      }
    }
  }

  // The value of a /Filter or /F key ending at `pos`: an array is counted.
  void value_after(std::size_t pos) {
    skip_space(pos);
    if (pos < bytes_.size() && bytes_[pos] == '[') count_array(pos + 1);
  }

  // Counts the entries of the array whose "[" ends before `pos`, as poppler
  // parses them; it ends at its "]" or the end of the file.
  void count_array(std::size_t pos) {
    const std::size_t start = pos;
    std::size_t depth = 1;
    std::size_t entries = 0;
    std::size_t numbers_before = 0;  // whole numbers just before, at the top level
    while (pos < bytes_.size() && depth > 0) {
      const char c = bytes_[pos];
      if (is_space(c)) {
        ++pos;
        continue;
      }
      const bool top = depth == 1;
      bool number = false;
      if (c == '%') {
        while (pos < bytes_.size() && bytes_[pos] != '\n' && bytes_[pos] != '\r') ++pos;
        continue;
      }
      if (c == '(') {
        pos = string_end(pos + 1);
      } else if (c == '<' && pos + 1 < bytes_.size() && bytes_[pos + 1] == '<') {
        pos += 2;
        ++depth;
      } else if (c == '<') {
        const std::size_t close = bytes_.find('>', pos + 1);
        pos = close == std::string_view::npos ? bytes_.size() : close + 1;
      } else if (c == '[') {
        ++pos;
        ++depth;
      } else if (c == ']' || (c == '>' && pos + 1 < bytes_.size() && bytes_[pos + 1] == '>')) {
        pos += c == ']' ? 1 : 2;
        --depth;
        continue;
      } else if (c == '/') {
        ++pos;
        while (pos < bytes_.size() && is_regular(bytes_[pos])) ++pos;
      } else if (is_regular(c)) {
        const std::size_t token = pos;
        while (pos < bytes_.size() && is_regular(bytes_[pos])) ++pos;
        const std::string_view word = bytes_.substr(token, pos - token);
        number = word.find_first_not_of("0123456789") == std::string_view::npos;
        // "N G R" is one entry, counted with its first number.
        if (top && word == "R" && numbers_before >= 2) {
          entries -= 1;
          numbers_before = 0;
          continue;
        }
      } else {
        ++pos;  // a stray ")", "{" or "}": one entry each
      }
      if (top) {
        ++entries;
        numbers_before = number ? numbers_before + 1 : 0;
        // The last two numbers may yet turn out one reference.
        if (entries > MAX_STREAM_FILTERS + std::min<std::size_t>(numbers_before, 2)) break;
      }
    }
    if (entries > MAX_STREAM_FILTERS) {
      fault_ = filter_chain_message();
      return;
    }
    const std::uint64_t scanned = pos - start;
    if (scanned > scan_room_) {
      fault_ = std::string(FAULT_PREFIX) + "arrays overlap past the bound for a file of " +
                      std::to_string(bytes_.size()) + " bytes";
      return;
    }
    scan_room_ -= scanned;
  }

  // Past the ")" closing the string whose "(" ends before `pos`.
  std::size_t string_end(std::size_t pos) const {
    std::size_t depth = 1;
    while (pos < bytes_.size()) {
      const char c = bytes_[pos++];
      if (c == '\\') {
        ++pos;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        return pos;
      }
    }
    return bytes_.size();
  }

  std::string_view bytes_;
  std::uint64_t scan_room_;
  std::optional<std::string> fault_;
};

}  // namespace

std::string filter_chain_message() {
  return std::string(FAULT_PREFIX) + "a chain longer than " + std::to_string(MAX_STREAM_FILTERS);
}

std::optional<std::string> pdf_filter_fault(std::string_view bytes) { return FilterScan(bytes).run(); }

}  // namespace zirn::readers
