/*
 * Feeds fixed byte pieces to a fresh Utf8Assembler per case and compares each push() result, plus
 * the final finish(), with the expected outputs. It also checks that every output is valid UTF-8
 * on its own. The cases cover plain ASCII, a character split across pieces or fed byte by byte, a
 * stray continuation byte, a character left unfinished at the end, and a lead byte followed by a
 * byte that can't continue it.
 */
#include "onboard/utf8_assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"

namespace zirn {
namespace {

TEST(Utf8AssemblerTest, HoldsBackUnfinishedCharacters) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    // The want list has one entry more than pieces, because the finish() result is compared too.
    std::vector<std::string> want;  // one output per piece, then finish()
  };
  const Case cases[] = {
      {"ascii", {"ab", "c"}, {"ab", "c", ""}},
      {"euro split 2+1", {"x\xE2\x82", "\xAC!"}, {"x", "\xE2\x82\xAC!", ""}},
      {"emoji byte by byte", {"\xF0", "\x9F", "\x98", "\x80"}, {"", "", "", "\xF0\x9F\x98\x80", ""}},
      {"stray continuation", {"a\x80", "b"}, {"a\xEF\xBF\xBD", "b", ""}},
      {"unfinished at the end", {"ok\xE2\x82"}, {"ok", "\xEF\xBF\xBD"}},
      {"bad second byte", {"\xE2", "A"}, {"", "\xEF\xBF\xBD" "A", ""}},
  };
  for (const Case& c : cases) {
    Utf8Assembler assembler;
    std::vector<std::string> got;
    for (const std::string& piece : c.pieces) got.push_back(assembler.push(piece));
    got.push_back(assembler.finish());
    EXPECT_EQ(got, c.want) << c.name;
    for (const std::string& out : got) EXPECT_TRUE(is_valid_utf8(out)) << c.name;
  }
}

}  // namespace
}  // namespace zirn
