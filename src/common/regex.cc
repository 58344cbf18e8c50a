/*
 * Wraps PCRE2 to give Python re style matching. The constructor translates a few Python escapes,
 * compiles in UTF/UCP mode with LF as the only newline, and tries JIT. Every query goes through
 * run, which matches with a per-thread context carrying the limits and a JIT stack, then copies
 * the capture offsets into a Match that views the subject. finditer loops over run with Python's
 * empty-match rule, and findall, both sub overloads and split are built on it. A match that stops
 * on a resource limit counts as no match and is logged once per process.
 */
#include "common/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <stdexcept>

#include "common/console.h"

namespace zirn {
namespace {

constexpr std::size_t NPOS = std::string::npos;

// Python spellings PCRE2 lacks: \Z (absolute end), \uXXXX and \UXXXXXXXX.
std::string translate_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    char c = pattern[pos];
    // A lone trailing backslash is copied as it is, and pcre2_compile is left to report it.
    if (c != '\\' || pos + 1 >= pattern.size()) {
      out.push_back(c);
      ++pos;
      continue;
    }
    char next = pattern[pos + 1];
    if (next == 'Q') {  // \Q...\E is literal: copy it untouched
      // With no closing \E the rest of the pattern is literal, so everything to the end is copied.
      std::size_t end = pattern.find("\\E", pos + 2);
      std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
      out.append(pattern.substr(pos, stop - pos));
      pos = stop;
      continue;
    }
    std::size_t hex_length = next == 'u' ? 4 : next == 'U' ? 8 : 0;
    // When too few characters remain for the digits, this step is skipped and the escape is copied
    // unchanged below.
    if (hex_length > 0 && pos + 2 + hex_length <= pattern.size()) {
      out += "\\x{";
      out.append(pattern.substr(pos + 2, hex_length));
      out += '}';
      pos += 2 + hex_length;
      continue;
    }
    out.push_back('\\');
    // Only \Z is rewritten, to \z. Every other escape passes through as written.
    out.push_back(next == 'Z' ? 'z' : next);
    pos += 2;
  }
  return out;
}

// Owns one match context set to the class's match and depth limits. When a JIT stack can be made,
// the context also gets a stack that grows from 32 KiB up to 1 MiB. Otherwise JIT matching uses
// PCRE2's default stack.
struct MatchContext {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  MatchContext() {
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, Regex::kMatchLimit);
    pcre2_set_depth_limit(context, Regex::kDepthLimit);
    jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~MatchContext() {
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
};

// Match contexts (and their JIT stacks) are per thread: a JIT stack must not be shared.
pcre2_match_context* thread_match_context() {
  // Built on a thread's first match and freed when that thread ends.
  thread_local MatchContext holder;
  return holder.context;
}

void log_limit_once(const std::string& pattern) {
  // Shared by every Regex and thread. exchange lets exactly one caller see false, so only the
  // first limit hit in the process is logged, with the pattern cut to 80 bytes.
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  console_error("  [regex] match limit reached, treated as no match: " + pattern.substr(0, 80));
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()), pattern_(pattern) {
  // UTF and UCP make \w, \b and case folding work on code points. MATCH_INVALID_UTF lets subjects
  // hold invalid UTF-8, which then can't be part of any match.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kVerbose) options |= PCRE2_EXTENDED;
  std::string translated = translate_pattern(pattern);
  pcre2_compile_context* compile_context = pcre2_compile_context_create(nullptr);
  // LF only, so "$" and "." treat nothing but "\n" as a line end.
  pcre2_set_newline(compile_context, PCRE2_NEWLINE_LF);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // The translated text is what gets compiled, while pattern_ keeps the caller's spelling for
  // pattern() and the limit log.
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options,
                              &error_code, &error_offset, compile_context);
  pcre2_compile_context_free(compile_context);
  if (impl_->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    throw std::invalid_argument("bad pattern at offset " + std::to_string(error_offset) + ": " +
                                reinterpret_cast<const char*>(message));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
}

// Defined here, where Impl is complete, because unique_ptr<Impl> needs the full type to destroy
// it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

int Regex::group_count() const {
  uint32_t count = 0;
  // Queried from the compiled code on each call rather than cached.
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  return static_cast<int>(count);
}

std::optional<Regex::Match> Regex::run(std::string_view subject, std::size_t pos, unsigned options) const {
  // A pos past the end is no match rather than a PCRE2 offset error. A pos equal to the size still
  // allows an empty match at the end.
  if (pos > subject.size()) return std::nullopt;
  // Fresh match data on each call, so concurrent calls on one Regex share only the compiled code
  // and never each other's offsets.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos, options,
                       data, thread_match_context());
  // Any negative code, whether no match or an error, comes back as nullopt. Only the four
  // resource-limit codes are logged.
  if (rc < 0) {
    pcre2_match_data_free(data);
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
        rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      log_limit_once(pattern_);
    }
    return std::nullopt;
  }
  Match match;
  // The Match keeps a view of the subject and a pointer to this Regex, not copies.
  match.subject_ = subject;
  match.regex_ = this;
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  // Spans are filled for every group from 0 to the pattern's count, so Match::group_count reports
  // the pattern's groups even when trailing ones did not take part.
  int groups = group_count();
  match.spans_.reserve(static_cast<std::size_t>(groups) + 1);
  for (int group = 0; group <= groups; ++group) {
    std::size_t start = ovector[2 * group];
    std::size_t end = ovector[2 * group + 1];
    // rc is one more than the highest group that was set, so groups at or past rc, and groups left
    // unset, get npos,npos.
    if (group >= rc || start == PCRE2_UNSET) {
      match.spans_.emplace_back(NPOS, NPOS);
    } else {
      // End can fall below start with \K inside a lookahead. The span is clamped to empty so
      // group() never computes a negative length.
      match.spans_.emplace_back(start, end < start ? start : end);
    }
  }
  pcre2_match_data_free(data);
  return match;
}

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, 0);
}

std::optional<Regex::Match> Regex::match(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::fullmatch(std::string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Regex::Match> Regex::finditer(std::string_view subject) const {
  std::vector<Match> matches;
  std::size_t pos = 0;
  bool last_was_empty = false;
  // The condition allows pos to equal the size, so an empty match at the very end is still found.
  while (pos <= subject.size()) {
    // After an empty match, the next one may start at the same place but must not be empty there.
    auto found = run(subject, pos, last_was_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
    if (!found) break;
    // Each match ends at or after pos, so pos never moves back.
    pos = found->end();
    last_was_empty = found->start() == found->end();
    matches.push_back(std::move(*found));
  }
  return matches;
}

std::vector<std::string> Regex::findall(std::string_view subject) const {
  std::vector<std::string> out;
  int groups = group_count();
  for (const Match& match : finditer(subject)) {
    if (groups == 0) {
      out.push_back(match.str(0));
    } else if (groups == 1) {
      out.push_back(match.str(1));
    } else {
      // With two or more groups they are joined by '\x1f'. A group that did not take part adds an
      // empty string, as group() returns empty for it.
      std::string joined;
      for (int group = 1; group <= groups; ++group) {
        if (group > 1) joined.push_back('\x1f');
        joined += match.group(group);
      }
      out.push_back(std::move(joined));
    }
  }
  return out;
}

namespace {

int template_group(const Regex::Match& match, std::string_view name) {
  // Digits alone are a group number, and 0 is allowed, which means the whole match. Any other text
  // is looked up as a group name. An unknown name and a number above the group count both throw.
  if (name.empty()) throw std::invalid_argument("missing group name in replacement");
  bool numeric = name.find_first_not_of("0123456789") == std::string_view::npos;
  int index = -1;
  if (numeric) {
    index = std::stoi(std::string(name));
  } else if (auto named = match.named_index(name)) {
    index = *named;
  }
  if (index < 0 || index > match.group_count()) {
    throw std::invalid_argument("invalid group reference in replacement: " + std::string(name));
  }
  return index;
}

// Returns 0 for any character it doesn't map, which the caller reads as "not a simple escape". \b
// here is backspace, not a word boundary.
char simple_escape(char c) {
  switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    case 'f': return '\f';
    case 'v': return '\v';
    case 'a': return '\a';
    case 'b': return '\b';
    case '\\': return '\\';
    default: return 0;
  }
}

// Expands a Python re.sub template for one match.
std::string expand_template(std::string_view replacement, const Regex::Match& match) {
  std::string out;
  std::size_t pos = 0;
  while (pos < replacement.size()) {
    char c = replacement[pos];
    if (c != '\\' || pos + 1 >= replacement.size()) {
      out.push_back(c);
      ++pos;
      continue;
    }
    char next = replacement[pos + 1];
    if (next == 'g') {
      // In \g<...> the name runs to the first '>' after it. A missing '<' or '>' throws.
      std::size_t close = replacement.find('>', pos + 2);
      if (pos + 2 >= replacement.size() || replacement[pos + 2] != '<' || close == std::string_view::npos) {
        throw std::invalid_argument("bad \\g reference in replacement");
      }
      out += match.group(template_group(match, replacement.substr(pos + 3, close - pos - 3)));
      pos = close + 1;
      continue;
    }
    if (next >= '1' && next <= '9') {
      std::size_t length = 1;
      // A second digit is always taken, so \10 means group 10 and throws when the pattern has
      // fewer groups. \0 is never a reference here: it falls through and is copied as a backslash
      // and 0.
      if (pos + 2 < replacement.size() && replacement[pos + 2] >= '0' && replacement[pos + 2] <= '9') length = 2;
      out += match.group(template_group(match, replacement.substr(pos + 1, length)));
      pos += 1 + length;
      continue;
    }
    if (char escaped = simple_escape(next)) {
      out.push_back(escaped);
    } else if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z')) {
      throw std::invalid_argument(std::string("bad escape \\") + next + " in replacement");
    } else {
      out.push_back('\\');
      out.push_back(next);
    }
    pos += 2;
  }
  return out;
}

}  // namespace

std::string Regex::sub(std::string_view replacement, std::string_view subject, std::size_t count) const {
  // The template is expanded again for each match.
  return sub([&](const Match& match) { return expand_template(replacement, match); }, subject, count);
}

std::string Regex::sub(const std::function<std::string(const Match&)>& replace, std::string_view subject,
                       std::size_t count) const {
  std::string out;
  std::size_t last = 0;
  std::size_t done = 0;
  for (const Match& match : finditer(subject)) {
    // The check comes before the replacement, so at most count matches are replaced. Example: \d
    // with "#" and count 2 on "a1b2c3" gives "a#b#c3". A count of 0 means no limit.
    if (count != 0 && done == count) break;
    // Copies the text between the previous match's end and this match's start. finditer yields
    // matches in order and without overlap, so this length is never negative.
    out.append(subject.substr(last, match.start() - last));
    out += replace(match);
    last = match.end();
    ++done;
  }
  // Whatever follows the last replaced match is kept as it is.
  out.append(subject.substr(last));
  return out;
}

// Example: "x*" on "axbc" matches at (0,0), (1,2), (2,2), (3,3) and (4,4). That gives "", "a", "",
// "b", "c" and the tail "".
std::vector<std::string> Regex::split(std::string_view subject, std::size_t maxsplit) const {
  std::vector<std::string> parts;
  std::size_t last = 0;
  std::size_t done = 0;
  for (const Match& match : finditer(subject)) {
    if (maxsplit != 0 && done == maxsplit) break;
    parts.emplace_back(subject.substr(last, match.start() - last));
    // Each captured group is put between the pieces, and a group that did not take part adds "".
    for (int group = 1; group <= match.group_count(); ++group) parts.push_back(match.str(group));
    last = match.end();
    ++done;
  }
  parts.emplace_back(subject.substr(last));
  return parts;
}

bool Regex::Match::has(int group) const {
  // The bounds test covers negative and too-large group numbers, and also a default-made Match,
  // which has no spans.
  return group >= 0 && group < static_cast<int>(spans_.size()) && spans_[static_cast<std::size_t>(group)].first != NPOS;
}

std::string_view Regex::Match::group(int group) const {
  if (!has(group)) return {};
  const auto& span = spans_[static_cast<std::size_t>(group)];
  return subject_.substr(span.first, span.second - span.first);
}

std::size_t Regex::Match::start(int group) const {
  return has(group) ? spans_[static_cast<std::size_t>(group)].first : NPOS;
}

std::size_t Regex::Match::end(int group) const {
  return has(group) ? spans_[static_cast<std::size_t>(group)].second : NPOS;
}

std::optional<int> Regex::Match::named_index(std::string_view name) const {
  // regex_ is null only in a default-made Match, which has no names.
  if (regex_ == nullptr) return std::nullopt;
  // Copied so that PCRE2 gets a NUL-terminated name. A negative result covers unknown names.
  std::string key(name);
  int number = pcre2_substring_number_from_name(regex_->impl_->code, reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (number < 0) return std::nullopt;
  return number;
}

std::string regex_escape(std::string_view text) {
  // Python escapes every ASCII character that is not a letter, digit or "_".
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above are left alone, so UTF-8 sequences stay whole. Example: "a.b"
    // becomes "a\.b".
    bool plain = byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_';
    if (c == '\n') {
      out += "\\n";  // PCRE2 can't take an escaped raw newline in verbose mode
      continue;
    }
    // Spaces and "#" are escaped too, which keeps them literal in verbose mode.
    if (!plain) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace zirn
