#include "ranking/or_scan.h"

#include "common/text.h"

namespace zirn {
namespace {

// Length in bytes of the white-space code point at `pos`, or 0 when the code
// point there is not white space (or `pos` is at the end).
std::size_t space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return is_py_space(byte) ? 1 : 0;
  std::size_t length = 2;
  if (byte >= 0xF0) {
    length = 4;
  } else if (byte >= 0xE0) {
    length = 3;
  }
  if (pos + length > text.size()) return 0;
  const std::u32string code_point = to_u32(text.substr(pos, length));
  if (code_point.size() != 1) return 0;
  return is_py_space(code_point[0]) ? length : 0;
}

// End of the run of white space that starts at `pos` (== pos when none).
std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (std::size_t step = space_at(text, pos)) pos += step;
  return pos;
}

bool is_or_word(std::string_view text, std::size_t pos) {
  if (pos + 2 > text.size()) return false;
  return (text[pos] == 'o' || text[pos] == 'O') && (text[pos + 1] == 'r' || text[pos + 1] == 'R');
}

}  // namespace

std::vector<OrGroupSpan> find_or_groups(std::string_view text) {
  std::vector<OrGroupSpan> groups;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('(', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find(')', open + 1);
    // No ")" anywhere after this "(": no later "(" can close either.
    if (close == std::string_view::npos) break;
    if (close == open + 1) {  // "()" holds no character: try the next "("
      pos = open + 1;
      continue;
    }
    groups.push_back({open, close + 1, text.substr(open + 1, close - open - 1)});
    pos = close + 1;
  }
  return groups;
}

std::string replace_or_groups(std::string_view text, const std::vector<OrGroupSpan>& groups) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const OrGroupSpan& group : groups) {
    out.append(text.substr(pos, group.begin - pos));
    out.push_back(' ');
    pos = group.end;
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::string> split_or_separator(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t piece_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t run_end = skip_spaces(text, pos);
    if (run_end == pos) {  // not white space: step over one code point
      ++pos;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      continue;
    }
    // Every start inside one run of white space sees the same "OR" after it,
    // so the whole run is decided at once.
    const std::size_t after_or = run_end + 2;
    if (!is_or_word(text, run_end) || space_at(text, after_or) == 0) {
      pos = run_end;
      continue;
    }
    const std::size_t match_end = skip_spaces(text, after_or);
    pieces.emplace_back(text.substr(piece_start, pos - piece_start));
    piece_start = match_end;
    pos = match_end;
  }
  pieces.emplace_back(text.substr(piece_start));
  return pieces;
}

}  // namespace zirn
