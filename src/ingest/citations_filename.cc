// Citation metadata read from the naming habits of downloaded papers.

#include <optional>
#include <string>
#include <string_view>

#include "common/regex.h"
#include "common/text.h"
#include "ingest/citations.h"
#include "ingest/citations_text.h"

namespace zirn {

namespace {

const Regex& FN_AUTHOR_YEAR() {
  // Matches a capitalised word, optionally with "-et-al" or "_et_al", then a separator, four
  // digits, and a separator or the end of the stem, as in "Varga_2019_notes".
  static const Regex re(R"(^([A-Z][a-z]+(?:[-_]et[-_]al)?)[_\-](\d{4})(?:[_\-]|$))");
  return re;
}
const Regex& FN_COMPACT() {
  // Matches the whole name case-insensitively, so it needs the ".pdf" suffix, as in
  // "varga2019b.pdf".
  static const Regex re(R"(^([a-z]+)(\d{4})[a-z]*\.pdf$)", Regex::kIgnoreCase);
  return re;
}
const Regex& FN_ARXIV() {
  static const Regex re(R"(^(\d{4}\.\d{4,5})(v\d+)?\.pdf$)");
  return re;
}
const Regex& FN_YEAR_ONLY() {
  // Has no anchors and is used with search, so it finds a 19xx or 20xx year anywhere in the stem.
  static const Regex re(R"(((?:19|20)\d{2}))");
  return re;
}
const Regex& ET_AL_RE() {
  static const Regex re(R"(\bet\b al)");
  return re;
}

// First code point upper-cased, the rest lower-cased (str.capitalize).
std::string capitalize(std::string_view word) {
  if (word.empty()) return {};
  char32_t cp = 0;
  // decode_at gives the byte length of the first code point, so a multi-byte first letter is never
  // split.
  const std::size_t first = citations_text::decode_at(word, 0, cp);
  return to_upper(word.substr(0, first)) + to_lower(word.substr(first));
}

}  // namespace

// Patterns are tried in a fixed order and the first that fits decides. The year-only search goes
// last because it would also fit names that the stricter patterns can read fully. Only FN_COMPACT
// matches the whole name with its ".pdf" suffix; the others look at the stem.
std::optional<CitationMeta> extract_from_filename(std::string_view filename) {
  const std::string_view name = citations_text::file_name(filename);
  const std::string_view stem = citations_text::file_stem(name);

  if (auto m = FN_ARXIV().match(name)) {
    const std::string id = m->str(1);
    // The year comes from the first two digits of the id, so "2101.12345" gives "2021".
    return CitationMeta{{"arxiv_id", id}, {"year", "20" + substr_code_points(id, 0, 2)}};
  }
  if (auto m = FN_AUTHOR_YEAR().match(stem)) {
    std::string author = m->str(1);
    // Separators become spaces so that "Varga_et_al" reaches the et-al pattern as "Varga et al"
    // and is written out as "Varga et al.".
    for (char& ch : author) {
      if (ch == '_' || ch == '-') ch = ' ';
    }
    return CitationMeta{{"author", ET_AL_RE().sub("et al.", author)}, {"year", m->str(2)}};
  }
  if (auto m = FN_COMPACT().match(name)) {
    return CitationMeta{{"author", capitalize(m->group(1))}, {"year", m->str(2)}};
  }
  if (auto m = FN_YEAR_ONLY().search(stem)) {
    return CitationMeta{{"year", m->str(1)}};
  }
  return std::nullopt;
}

}  // namespace zirn
