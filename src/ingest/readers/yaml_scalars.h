#pragma once
// YAML 1.1 scalars the way the safe loader types them: implicit resolution of
// plain scalars (null, bool, int, float, timestamp, merge, value) and the
// construction of each standard scalar tag into its text. Stateless; safe on
// any number of threads.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zirn::readers::yaml {

inline constexpr std::string_view TAG_NULL = "tag:yaml.org,2002:null";
inline constexpr std::string_view TAG_BOOL = "tag:yaml.org,2002:bool";
inline constexpr std::string_view TAG_INT = "tag:yaml.org,2002:int";
inline constexpr std::string_view TAG_FLOAT = "tag:yaml.org,2002:float";
inline constexpr std::string_view TAG_TIMESTAMP = "tag:yaml.org,2002:timestamp";
inline constexpr std::string_view TAG_MERGE = "tag:yaml.org,2002:merge";
inline constexpr std::string_view TAG_VALUE = "tag:yaml.org,2002:value";
inline constexpr std::string_view TAG_STR = "tag:yaml.org,2002:str";
inline constexpr std::string_view TAG_BINARY = "tag:yaml.org,2002:binary";
inline constexpr std::string_view TAG_SEQ = "tag:yaml.org,2002:seq";
inline constexpr std::string_view TAG_MAP = "tag:yaml.org,2002:map";
inline constexpr std::string_view TAG_SET = "tag:yaml.org,2002:set";
inline constexpr std::string_view TAG_OMAP = "tag:yaml.org,2002:omap";
inline constexpr std::string_view TAG_PAIRS = "tag:yaml.org,2002:pairs";

// The tag a plain scalar resolves to ("yes" -> bool, "010" -> int, "1e5"
// -> str, "2024-01-05" -> timestamp, "<<" -> merge, "" -> null).
std::string_view resolve_plain(std::string_view value);

// A constructed scalar: its text, and the identity two mapping keys share
// when they are the same key (1, 1.0 and true are one key; "1" is another).
struct Scalar {
  std::string text;
  std::string key;
};

// Builds the scalar of `tag` from `value`: "None", "True"/"False", exact
// integers ("0x1F" -> "31", "1:30" -> "90"), shortest round-trip floats
// ("1.0", "1e+16", ".inf" -> "inf"), dates "YYYY-MM-DD" and timestamps
// "YYYY-MM-DD HH:MM:SS[.ffffff][+HH:MM]". nullopt when `tag` is not a scalar
// tag this loader constructs; a message when the value does not fit its
// tag (an invalid date, "0x_").
std::optional<std::variant<Scalar, std::string>> construct_scalar(std::string_view tag,
                                                                  std::string_view value);

}  // namespace zirn::readers::yaml
