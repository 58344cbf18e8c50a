#pragma once
// One search result as the question-answering code hands it to AnswerForge.
// Every key may be absent; each reader has its own default.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace zirn {

struct AnswerSource {
  std::optional<std::string> chunk_id;
  std::optional<std::string> text;    // cut by the caller to 2,000 characters
  std::optional<std::string> source;  // the source path
  std::optional<std::string> title;
  std::optional<std::int64_t> line;   // 1-based line in the source
  std::optional<double> score;
  std::optional<std::string> label;   // "semantic", "both" or "keyword"
  std::optional<std::vector<std::string>> matched_terms;  // keyword hits only

  // From the JSON map of a result: keys that are missing, null or of another
  // type stay absent. Never throws.
  static AnswerSource from_json(const Json& value);
};

}  // namespace zirn
