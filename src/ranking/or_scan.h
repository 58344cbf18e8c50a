#pragma once
// Linear-time scanners for the OR-group syntax of queries.
//
// They find exactly what the patterns "\(([^)]+)\)" and "\s+OR\s+" (the
// latter case-insensitive) find with left-to-right, non-overlapping search,
// but never backtrack: hostile input such as thousands of "(" without a ")"
// costs one pass. White space is Unicode white space as Python's str.isspace
// defines it. Pure functions; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zirn {

// One parenthesised group: the match is text[begin, end); `inner` is the text
// between the parentheses (at least one character, never a ')').
struct OrGroupSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view inner;
};

// All matches of "\(([^)]+)\)" in `text`, left to right, non-overlapping.
std::vector<OrGroupSpan> find_or_groups(std::string_view text);

// `text` with every OR group replaced by one blank.
std::string replace_or_groups(std::string_view text, const std::vector<OrGroupSpan>& groups);

// re.split of `text` at "\s+OR\s+" (case-insensitive): the pieces between the
// separators, empty pieces included.
std::vector<std::string> split_or_separator(std::string_view text);

}  // namespace zirn
