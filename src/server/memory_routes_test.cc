// The memory routes over real HTTP: storing, recall, listing, deletion, and
// the checks on what a memory may hold.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/clock.h"

#include "server/management_test_util.h"
#include "server/memory_routes.h"
#include "support/wall_clock.h"

namespace zirn {
namespace {

using testing_server::detail_of;
using testing_server::ManagementTest;

// Covers the three outcomes: nullopt for an absent or empty string, trimmed non-empty tags, and an
// empty list when only commas and blanks are given.
TEST(MemoryTagFilter, SplitsTrimsAndDropsEmptyTags) {
  using Tags = std::optional<std::vector<std::string>>;
  EXPECT_EQ(parse_tag_filter(std::nullopt), Tags());
  EXPECT_EQ(parse_tag_filter(std::string("")), Tags());
  EXPECT_EQ(parse_tag_filter(std::string("a,, b , ")), Tags(std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse_tag_filter(std::string(" , ,")), Tags(std::vector<std::string>{}));
}

class MemoryRoutesTest : public ManagementTest {
 protected:
  testing_server::Reply store(const Json& body) { return post("/memory", body); }
};

// Each body must fail with 400 and the exact detail. Members are checked in order, so every body
// after the first four carries a valid text to reach the member under test.
TEST_F(MemoryRoutesTest, RefusesEmptyAndMistypedMemories) {
  start();
  struct Case {
    Json body;
    std::string detail;
  };
  // An object with no text fails the handler's own empty check, not text_member's. The oversized
  // text is ASCII, so MAX_MEMORY_TEXT_CHARS + 1 bytes is also one code point too many.
  const Case cases[] = {
      {Json::object(), "Memory text cannot be empty"},
      {Json{{"text", ""}}, "Memory text cannot be empty"},
      {Json{{"text", "   \t"}}, "Memory text cannot be empty"},
      {Json{{"text", 42}}, "text must be a string"},
      {Json{{"text", "x"}, {"tags", "a,b"}}, "tags must be a list of strings"},
      {Json{{"text", "x"}, {"tags", {"a", 1}}}, "tags must be a list of strings"},
      {Json{{"text", "x"}, {"session_id", 7}}, "session_id must be a string"},
      {Json{{"text", "x"}, {"source", Json::array()}}, "source must be a string"},
      {Json{{"text", "x"}, {"expires_at", "next tuesday"}}, "expires_at must be an ISO 8601 time"},
      {Json{{"text", std::string(MAX_MEMORY_TEXT_CHARS + 1, 'x')}},
       "Memory text may hold at most " + std::to_string(MAX_MEMORY_TEXT_CHARS) + " characters"},
      {Json{{"text", "x"}, {"tags", Json(std::vector<std::string>(MAX_MEMORY_TAGS + 1, "t"))}},
       "tags may hold at most " + std::to_string(MAX_MEMORY_TAGS) + " tags"},
  };
  for (const Case& c : cases) {
    auto reply = store(c.body);
    EXPECT_EQ(reply.status, 400) << c.body.dump();
    EXPECT_EQ(detail_of(reply), c.detail) << c.body.dump();
  }
  // An array body fails json_object_body with 422 before any member is read, and the final listing
  // confirms that none of the refused bodies was stored.
  EXPECT_EQ(store(Json::array()).status, 422);
  EXPECT_EQ(get("/memories").body["total"], 0);
}

TEST_F(MemoryRoutesTest, StoresTextAsSentAndAnswersAPreview) {
  start();
  // Spaces around the text survive because the handler strips only to test for blankness.
  auto padded = store(Json{{"text", "  keep the spaces  "}});
  ASSERT_EQ(padded.status, 200) << padded.raw.body;
  EXPECT_EQ(padded.body["stored"], "  keep the spaces  ");
  EXPECT_TRUE(padded.body["supersedes"].is_null());
  const std::string id = padded.body["memory_id"];
  EXPECT_EQ(id.size(), 16u);
  auto record = keeper().get_memory(id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->text, "  keep the spaces  ");
  // No source member was sent, so the default "agent" was stored.
  EXPECT_EQ(record->source, "agent");

  std::string long_text;
  // 125 'é' and 125 'z' make 250 code points, so the 100-code-point preview holds only 'é'
  // characters.
  for (int idx = 0; idx < 125; ++idx) long_text += "é";  // 2 bytes each
  long_text += std::string(125, 'z');
  auto preview = store(Json{{"text", long_text}, {"source", nullptr}});
  const std::string stored = preview.body["stored"];
  EXPECT_EQ(stored, std::string(long_text, 0, 200));  // the first 100 code points
  // A null source stores no source at all rather than the "agent" fallback.
  EXPECT_FALSE(keeper().get_memory(preview.body["memory_id"])->source.has_value());
}

// Texts that differ only in case and spacing keep one memory id; the stored text becomes the
// second one, and the listing still counts one memory.
TEST_F(MemoryRoutesTest, SameWordsInOtherCaseAndSpacingReplaceTheMemory) {
  start();
  auto first = store(Json{{"text", "The Build runs nightly"}});
  auto second = store(Json{{"text", "the  build RUNS   nightly"}});
  EXPECT_EQ(first.body["memory_id"], second.body["memory_id"]);
  EXPECT_EQ(keeper().get_memory(second.body["memory_id"])->text, "the  build RUNS   nightly");
  EXPECT_EQ(get("/memories").body["total"], 1);
}

// Two tagged texts are alike except for the port. The newer one reports the older as superseded,
// and recall returns only the newer. Listing keeps both, newest first, with the older marked
// superseded_by.
TEST_F(MemoryRoutesTest, ANewerTaggedMemorySupersedesASimilarOne) {
  start();
  auto old_one = store(Json{{"text", "deploy server uses port 8080 behind nginx"}, {"tags", {"deploy"}}});
  auto new_one = store(Json{{"text", "deploy server uses port 9090 behind nginx"}, {"tags", {"deploy"}}});
  EXPECT_EQ(new_one.body["supersedes"], old_one.body["memory_id"]);

  auto recalled = get("/memory?q=deploy%20server%20port");
  ASSERT_EQ(recalled.status, 200);
  ASSERT_EQ(recalled.body.size(), 1u);
  EXPECT_EQ(recalled.body[0]["memory_id"], new_one.body["memory_id"]);

  auto listed = get("/memories");
  EXPECT_EQ(listed.body["total"], 2);
  EXPECT_EQ(listed.body["memories"][0]["memory_id"], new_one.body["memory_id"]);  // newest first
  EXPECT_EQ(listed.body["memories"][1]["superseded_by"], new_one.body["memory_id"]);
}

TEST_F(MemoryRoutesTest, RecallAndListFilterByTagsAndSession) {
  start();
  store(Json{{"text", "walrus colony counted in june"}, {"tags", {"survey"}}, {"session_id", "s1"}});
  store(Json{{"text", "walrus tusks measured in july"}, {"tags", {"lab"}}, {"session_id", "s2"}});

  EXPECT_EQ(get("/memory?q=walrus").body.size(), 2u);
  // "%20,survey," parses to {"survey"}, so only the s1 memory matches.
  auto by_tag = get("/memory?q=walrus&tags=%20,survey,");
  ASSERT_EQ(by_tag.body.size(), 1u);
  EXPECT_EQ(by_tag.body[0]["session_id"], "s1");
  EXPECT_EQ(get("/memory?q=walrus&tags=,%20,").body.size(), 2u);  // an empty list filters nothing
  EXPECT_EQ(get("/memory?q=walrus&session_id=s2").body.size(), 1u);
  EXPECT_EQ(get("/memory?q=walrus&limit=1").body.size(), 1u);

  EXPECT_EQ(get("/memories?tags=lab").body["total"], 1);
  EXPECT_EQ(get("/memories?session_id=s1").body["total"], 1);
  auto limited = get("/memories?limit=1");
  EXPECT_EQ(limited.body["total"], 1);
  EXPECT_EQ(limited.body["memories"].size(), 1u);
}

// A missing q and limits one past either end are refused with 422; the bounds themselves, 100 and
// 500, are accepted.
TEST_F(MemoryRoutesTest, QueryParameterBoundsAreEnforced) {
  start();
  for (const char* path : {"/memory", "/memory?q=x&limit=0", "/memory?q=x&limit=101", "/memories?limit=0",
                           "/memories?limit=501"}) {
    EXPECT_EQ(get(path).status, 422) << path;
  }
  EXPECT_EQ(get("/memory?q=x&limit=100").status, 200);
  EXPECT_EQ(get("/memories?limit=500").status, 200);
}

// Deleting returns the id and removes the memory from recall, and a second delete of the same id
// answers 404 naming it.
TEST_F(MemoryRoutesTest, DeleteRemovesOnceThenAnswersNotFound) {
  start();
  const std::string id = store(Json{{"text", "ephemeral note about ferrets"}}).body["memory_id"];
  auto first = del("/memory/" + id);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, Json({{"deleted", id}}));
  EXPECT_TRUE(get("/memory?q=ferrets").body.empty());
  auto again = del("/memory/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(detail_of(again), "Memory not found: " + id);
}

// A foreign Origin is refused with 403 and a text/plain body with 422; the listing shows that
// neither request stored anything.
TEST_F(MemoryRoutesTest, WritesAreRefusedCrossSite) {
  start();
  auto reply = send("POST", "/memory", R"({"text": "x"})",
                    {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(send("POST", "/memory", R"({"text": "x"})", {{"Content-Type", "text/plain"}}).status, 422);
  EXPECT_EQ(get("/memories").body["total"], 0);
}

// A memory leaves search the moment its expiry passes, whichever of
// search, explain and recall comes first (the watcher's sweep is an hour
// away here).
TEST_F(MemoryRoutesTest, AnExpiredMemoryLeavesSearchAtOnce) {
  start();
  const std::string lasting = store(Json{{"text", "the quoll is a marsupial"}}).body["memory_id"];
  testing::WallClockShift clock;
  for (const char* path : {"/search?q=quoll", "/search/explain?q=quoll", "/memory?q=quoll"}) {
    // Each round stores a fresh memory expiring 60 seconds ahead; advancing the clock 61 seconds
    // puts it one second past its expiry.
    const double expires = now_epoch_seconds() + 60;
    const std::string id =
        store(Json{{"text", std::string("a quoll note for ") + path}, {"expires_at", iso_from_epoch(expires)}})
            .body["memory_id"];
    // Search must find the memory before the clock moves, so its later absence comes from the
    // expiry.
    ASSERT_NE(get("/search?q=quoll").raw.body.find(id), std::string::npos) << path;
    clock.advance(61);
    const testing_server::Reply reply = get(path);
    ASSERT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.raw.body.find(id), std::string::npos) << path;
    // The path's own request was enough: get_memory no longer returns the expired memory, while
    // the memory without an expiry stays.
    EXPECT_FALSE(keeper().get_memory(id)) << path;
    EXPECT_TRUE(keeper().get_memory(lasting)) << path;
  }
}

}  // namespace
}  // namespace zirn
