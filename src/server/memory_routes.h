#pragma once
// POST /memory, GET /memory, GET /memories, DELETE /memory/{memory_id}:
// agent memories stored, recalled, listed and deleted through the corpus
// keeper. Limits on what one memory may hold, and the tag filter parser,
// exposed for tests.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirn {

inline constexpr std::size_t MAX_MEMORY_TEXT_CHARS = 20000;
inline constexpr std::size_t MAX_MEMORY_TAGS = 64;
inline constexpr std::size_t MAX_MEMORY_TAG_CHARS = 200;

// "a, ,b" -> {"a", "b"}; absent or "" -> nullopt (no filter); only commas
// and blanks -> an empty list.
std::optional<std::vector<std::string>> parse_tag_filter(const std::optional<std::string>& tags);

}  // namespace zirn
