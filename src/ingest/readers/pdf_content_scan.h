#pragma once
// The scan of a PDF content stream behind the page measure
// (pdf_content_bounds.cc): its bytes, its nesting and the names it draws,
// as it is decoded. Only pdf_content_bounds.cc includes this.

// qpdf 11: no PointerHolder in our code (std::shared_ptr throughout).
#define POINTERHOLDER_TRANSITION 4

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/readers/pdf_filter_bounds.h"
#include "ingest/readers/pdf_function_bounds.h"
#include "ingest/readers/pdf_objects.h"
#include "ingest/readers/reader_bounds.h"

namespace zirn::readers::content_scan {

inline std::string states_message() { return "graphics states: " + nesting_too_deep_message(); }

inline bool is_white(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

inline bool is_delimiter(unsigned char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}

// "/A#20B" -> "/A B": the key a resource name stands for.
inline std::string resource_key(std::string_view name) {
  std::string key;
  for (std::size_t at = 0; at < name.size(); ++at) {
    if (name[at] == '#' && at + 2 < name.size()) {
      const std::string hex(name.substr(at + 1, 2));
      char* end = nullptr;
      const long value = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        key.push_back(static_cast<char>(value));
        at += 2;
        continue;
      }
    }
    key.push_back(name[at]);
  }
  return key;
}

// A whole number's value, as far as an object number goes.
inline int object_number(const std::string& digits) {
  const long long value = std::strtoll(digits.c_str(), nullptr, 10);
  return static_cast<int>(std::min<long long>(value, INT32_MAX));
}

// Names longer than this are kept cut; no resource name is that long.
constexpr std::size_t MAX_TOKEN = 127;

// Tokenises one content stream as it is decoded, chunk by chunk: counts its
// bytes against a budget, follows the nesting of "q"/"Q" and of marked
// content, and notes the name before every "Do" and "gs". Strings, hex strings,
// comments and inline image data are passed over.
struct DrawnName {
  std::string name;
  std::size_t states;  // graphics states open where it is drawn
};

class ContentScan final : public Pipeline {
 public:
  ContentScan(std::uint64_t budget, std::string budget_message)
      : Pipeline("zirn content scan", nullptr), budget_(budget), budget_message_(std::move(budget_message)) {}

  void write(unsigned char const* data, size_t length) override {
    if (fault_) throw PdfMeasureFault(*fault_);
    bytes_ += length;
    if (bytes_ > budget_) stop(budget_message_);
    for (std::size_t at = 0; at < length; ++at) step(data[at]);
  }
  void finish() override { end_token(); }

  // Pipes the data of `stream` through this scan, decoded. qpdf catches
  // what a pipeline throws and ends the decode, so a bound reached inside
  // is thrown again here.
  void scan(QPDFObjectHandle stream) {
    stream.pipeStreamData(this, 0, qpdf_dl_specialized, true);
    if (fault_) throw PdfMeasureFault(*fault_);
  }

  std::uint64_t bytes() const { return bytes_; }
  const std::vector<DrawnName>& drawn() const { return drawn_; }
  // The graphics state parameters set by name ("gs").
  const std::vector<DrawnName>& states_set() const { return states_set_; }
  // How often each resource is named by an operator that has poppler build
  // it again: a ResourceUse kind followed by the name's key.
  const std::map<std::string, std::uint64_t>& uses() const { return uses_; }
  // The objects inline images name for their filters.
  const std::vector<QPDFObjGen>& filter_references() const { return filter_references_; }
  // The most graphics states open at once.
  std::size_t deepest_states() const { return deepest_states_; }
  // The most numbers a dash pattern ("d") set has: the graphics state holds
  // it, copied with each state saved.
  std::size_t longest_dash() const { return longest_dash_; }

 private:
  enum class Mode : std::uint8_t { normal, comment, string, hex, inline_data };
  // What the last tokens of an inline image's dictionary were: a filter
  // key, then maybe the first numbers of a reference.
  enum class FilterKey : std::uint8_t { none, named, number, generation };

  [[noreturn]] void stop(std::string why) {
    fault_ = std::move(why);
    throw PdfMeasureFault(*fault_);
  }

  void step(unsigned char c) {
    switch (mode_) {
      case Mode::comment:
        if (c == '\n' || c == '\r') mode_ = Mode::normal;
        return;
      case Mode::string: return string_byte(c);
      case Mode::hex:
        if (c == '>') mode_ = Mode::normal;
        return;
      case Mode::inline_data: return inline_byte(c);
      case Mode::normal: break;
    }
    if (after_angle_) {
      after_angle_ = false;
      if (c != '<') {
        mode_ = Mode::hex;
        return step(c);
      }
      return;  // "<<" opens a dictionary
    }
    if (is_white(c)) return end_token();
    if (!is_delimiter(c)) {
      if (token_.size() < MAX_TOKEN) token_.push_back(static_cast<char>(c));
      return;
    }
    end_token();
    if (c == '/') {
      token_.push_back('/');
    } else if (c == '(') {
      filter_entry();
      mode_ = Mode::string;
      string_depth_ = 1;
    } else if (c == '<') {
      filter_entry();
      after_angle_ = true;
    } else if (c == '%') {
      mode_ = Mode::comment;
    } else if (c == '[') {
      if (array_depth_++ == 0) array_items_ = 0;
      filter_entry();
      if (filter_depth_ == 0 && filter_key_ == FilterKey::named) filter_entries_ = 0;
      if (filter_depth_ > 0 || filter_key_ == FilterKey::named) ++filter_depth_;
      filter_key_ = FilterKey::none;
    } else if (c == ']') {
      if (array_depth_ > 0 && --array_depth_ == 0) last_array_ = array_items_;
      if (filter_depth_ > 0) --filter_depth_;
    }
  }

  // An inline image's filters, as poppler builds them (one decoder each):
  // an array is counted as it is read, a reference noted for the caller.
  // Every token inside the array counts, nested ones too.
  void filter_entry() {
    if (filter_depth_ == 0) return;
    if (++filter_entries_ > MAX_STREAM_FILTERS) stop(filter_chain_message());
  }

  // A token of an inline image's dictionary: a /F or /Filter key, or what
  // follows one.
  void inline_dict_token(const std::string& token) {
    if (filter_depth_ > 0) return filter_entry();
    const bool space = space_key_;
    space_key_ = false;
    if (token.front() == '/') {
      const std::string key = resource_key(token);
      // Its colour space, parsed with the image.
      if (space) return use(ResourceUse::color_space, key);
      space_key_ = key == "/CS" || key == "/ColorSpace";
      filter_key_ = key == "/F" || key == "/Filter" ? FilterKey::named : FilterKey::none;
      return;
    }
    const bool whole = token.find_first_not_of("0123456789") == std::string::npos;
    if (filter_key_ == FilterKey::named && whole) {
      filter_ref_ = QPDFObjGen(object_number(token), 0);
      filter_key_ = FilterKey::number;
    } else if (filter_key_ == FilterKey::number && whole) {
      filter_ref_ = QPDFObjGen(filter_ref_.getObj(), object_number(token));
      filter_key_ = FilterKey::generation;
    } else {
      if (filter_key_ == FilterKey::generation && token == "R") filter_references_.push_back(filter_ref_);
      filter_key_ = FilterKey::none;
    }
  }

  void string_byte(unsigned char c) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '(') {
      ++string_depth_;
    } else if (c == ')' && --string_depth_ == 0) {
      mode_ = Mode::normal;
    }
  }

  // Inline image data ends at "EI" after white space; like the PDF library,
  // the data is taken to hold no such pair.
  void inline_byte(unsigned char c) {
    if (c == 'I' && previous_ == 'E' && is_white(before_previous_)) mode_ = Mode::normal;
    before_previous_ = previous_;
    previous_ = c;
  }

  void end_token() {
    if (token_.empty()) return;
    if (array_depth_ > 0) ++array_items_;
    if (inline_dict_) inline_dict_token(token_);
    if (token_.front() == '/') {
      last_name_ = token_;
    } else {
      operator_(token_);
      last_name_.clear();
    }
    token_.clear();
  }

  void operator_(std::string_view op) {
    // A number is an operand.
    if (op.front() == '+' || op.front() == '-' || op.front() == '.' || (op.front() >= '0' && op.front() <= '9')) return;
    const std::size_t array = std::exchange(last_array_, 0);
    if (op == "d") {
      longest_dash_ = std::max(longest_dash_, array);
    } else if (op == "q") {
      if (++states_ > MAX_NESTING_DEPTH) stop(states_message());
      deepest_states_ = std::max(deepest_states_, states_);
    } else if (op == "Q") {
      if (states_ > 0) --states_;
    } else if (op == "BMC" || op == "BDC") {
      if (++marked_ > MAX_NESTING_DEPTH) stop("marked content: " + nesting_too_deep_message());
      if (op == "BDC") use(ResourceUse::marked);
    } else if (op == "EMC") {
      if (marked_ > 0) --marked_;
    } else if (op == "Do") {
      if (!last_name_.empty()) drawn_.push_back({last_name_, states_});
    } else if (op == "gs") {
      if (!last_name_.empty()) states_set_.push_back({last_name_, states_});
      use(ResourceUse::state);
    } else if (op == "cs" || op == "CS") {
      use(ResourceUse::color_space);
    } else if (op == "g" || op == "G") {
      use(ResourceUse::color_space, "/DeviceGray");
    } else if (op == "rg" || op == "RG") {
      use(ResourceUse::color_space, "/DeviceRGB");
    } else if (op == "k" || op == "K") {
      use(ResourceUse::color_space, "/DeviceCMYK");
    } else if (op == "sh") {
      use(ResourceUse::shading);
    } else if (op == "scn" || op == "SCN") {
      use(ResourceUse::pattern);
      use(ResourceUse::color, "");
    } else if (op == "sc" || op == "SC") {
      use(ResourceUse::color, "");
    } else if (op == "BI") {
      inline_dict_ = true;
    } else if (op == "ID") {
      inline_dict_ = false;
      space_key_ = false;
      filter_key_ = FilterKey::none;
      filter_depth_ = 0;
      filter_entries_ = 0;
      mode_ = Mode::inline_data;
      previous_ = before_previous_ = ' ';
    }
  }

  void use(ResourceUse kind) {
    if (!last_name_.empty()) use(kind, resource_key(last_name_));
  }
  void use(ResourceUse kind, const std::string& key) { ++uses_[static_cast<char>(kind) + key]; }

  std::uint64_t budget_;
  std::string budget_message_;
  std::optional<std::string> fault_;
  std::uint64_t bytes_ = 0;
  Mode mode_ = Mode::normal;
  std::string token_;
  std::string last_name_;
  std::vector<DrawnName> drawn_;
  std::vector<DrawnName> states_set_;
  std::map<std::string, std::uint64_t> uses_;
  std::size_t states_ = 0;
  std::size_t deepest_states_ = 0;
  std::size_t array_depth_ = 0;
  std::size_t array_items_ = 0;  // of the array open at the top
  std::size_t last_array_ = 0;   // items of the last array closed, until an operator
  std::size_t longest_dash_ = 0;
  std::size_t marked_ = 0;
  std::size_t string_depth_ = 0;
  bool escaped_ = false;
  bool after_angle_ = false;
  unsigned char previous_ = ' ';
  unsigned char before_previous_ = ' ';
  bool inline_dict_ = false;  // between BI and ID
  bool space_key_ = false;    // after an inline image's /CS key
  FilterKey filter_key_ = FilterKey::none;
  QPDFObjGen filter_ref_;
  std::size_t filter_depth_ = 0;  // inside a filter array
  std::size_t filter_entries_ = 0;
  std::vector<QPDFObjGen> filter_references_;
};

}  // namespace zirn::readers::content_scan
