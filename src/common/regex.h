#pragma once
// PCRE2 wrapper: UTF + UCP always on, JIT when available, bounded matching.
// A compiled Regex is immutable and safe to share between threads.
//
// Patterns are PCRE2 syntax with Python's spellings of three escapes
// translated: \Z (absolute end, PCRE2's \z), \uXXXX and \UXXXXXXXX.
// Newline is "\n" only, as in Python ("." and "$" treat nothing else as a
// line end). Offsets are bytes; subjects should be valid UTF-8 (invalid
// bytes never match anything but don't stop matches around them).
// A Match points into the subject and its Regex: keep both alive.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirn {

class Regex {
 public:
  enum Flags : unsigned {
    kNone = 0,
    kIgnoreCase = 1u << 0,  // re.IGNORECASE
    kMultiline = 1u << 1,   // re.MULTILINE
    kDotAll = 1u << 2,      // re.DOTALL
    kVerbose = 1u << 3,     // re.VERBOSE
  };

  // One match: byte offsets into the subject it was found in.
  class Match {
   public:
    bool has(int group) const;                      // group took part in the match
    std::string_view group(int group = 0) const;    // empty when it did not
    std::string str(int group = 0) const { return std::string(this->group(group)); }
    std::size_t start(int group = 0) const;         // npos when it did not take part
    std::size_t end(int group = 0) const;
    int group_count() const { return static_cast<int>(spans_.size()) - 1; }
    std::optional<int> named_index(std::string_view name) const;

   private:
    friend class Regex;
    std::string_view subject_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // npos,npos = unset
    const Regex* regex_ = nullptr;
  };

  // Throws std::invalid_argument with PCRE2's message on a bad pattern.
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // re.search: first match at or after byte offset `pos`.
  std::optional<Match> search(std::string_view subject, std::size_t pos = 0) const;
  // re.match: anchored at `pos`.
  std::optional<Match> match(std::string_view subject, std::size_t pos = 0) const;
  // re.fullmatch.
  std::optional<Match> fullmatch(std::string_view subject) const;
  // re.finditer (empty matches advance by one code point, as Python does).
  std::vector<Match> finditer(std::string_view subject) const;
  // re.findall: whole match with no groups, group 1 with one group, otherwise
  // the groups joined by '\x1f' (rarely wanted: use finditer).
  std::vector<std::string> findall(std::string_view subject) const;
  // re.sub with a template: \1 .. \99, \g<name>, \g<1>; count 0 = all.
  std::string sub(std::string_view replacement, std::string_view subject, std::size_t count = 0) const;
  std::string sub(const std::function<std::string(const Match&)>& replace,
                  std::string_view subject, std::size_t count = 0) const;
  // re.split (captured groups are included, as Python does).
  std::vector<std::string> split(std::string_view subject, std::size_t maxsplit = 0) const;

  int group_count() const;
  const std::string& pattern() const { return pattern_; }

  // A match that hits PCRE2's match limit counts as "no match" (and is logged
  // once); these bounds keep hostile input from running away.
  static constexpr unsigned kMatchLimit = 10'000'000;
  static constexpr unsigned kDepthLimit = 10'000;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string pattern_;
  std::optional<Match> run(std::string_view subject, std::size_t pos, unsigned options) const;
};

// Escapes `text` for use as a literal inside a pattern (re.escape).
std::string regex_escape(std::string_view text);

}  // namespace zirn
