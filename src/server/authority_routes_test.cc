// The authority and instructions routes over real HTTP.

#include <gtest/gtest.h>

#include "server/management_test_util.h"

namespace zirn {
namespace {

using testing_server::detail_of;
using testing_server::make_chunk;
using testing_server::ManagementTest;

class AuthorityRoutesTest : public ManagementTest {};

TEST_F(AuthorityRoutesTest, ManualWeightTakesDefaultsAndConvertsText) {
  start();
  // Sends only source_file, so the exact reply shows both defaults: weight 1.0 and category
  // "custom".
  auto defaults = post("/config/authority", Json{{"source_file", "/docs/a.txt"}});
  ASSERT_EQ(defaults.status, 200) << defaults.raw.body;
  // Compares the raw body byte for byte, which pins the key order and the spelling of 1.0.
  EXPECT_EQ(defaults.raw.body, R"({"source_file": "/docs/a.txt", "weight": 1.0, "category": "custom", "status": "ok"})");

  // The weight arrives as the string "1.5". Both the reply and the store hold the number 1.5.
  auto text = post("/config/authority", Json{{"source_file", "/docs/b.txt"}, {"weight", "1.5"}, {"category", "core"}});
  EXPECT_EQ(text.body["weight"], 1.5);
  EXPECT_DOUBLE_EQ(keeper().get_authority("/docs/b.txt"), 1.5);

  // A null category is echoed as null, but the summary lists the file under "general".
  auto null_category = post("/config/authority", Json{{"source_file", "/docs/c.txt"}, {"category", nullptr}});
  EXPECT_TRUE(null_category.body["category"].is_null());
  auto summary = get("/config/authority").body["authority"];
  ASSERT_TRUE(summary.contains("general")) << summary.dump();
  // Examples hold the file's base name ("c.txt"), not the full path "/docs/c.txt".
  EXPECT_EQ(summary["general"]["examples"], Json::array({"c.txt"}));
  EXPECT_EQ(summary["core"]["weight"], 1.5);
}

TEST_F(AuthorityRoutesTest, RefusesMissingSourcesAndBadWeights) {
  start();
  struct Case {
    Json body;
    std::string detail;
  };
  // Each case pairs a body with the exact 400 detail it must produce. Together they cover every
  // refusal in source_file_member, weight_member and the category type check.
  const Case cases[] = {
      {Json{{"weight", 2}}, "source_file is required"},
      {Json{{"source_file", ""}}, "source_file is required"},
      {Json{{"source_file", nullptr}}, "source_file is required"},
      {Json{{"source_file", false}}, "source_file is required"},
      {Json{{"source_file", 0}}, "source_file is required"},
      {Json{{"source_file", 12}}, "source_file must be a string"},
      {Json{{"source_file", std::string("a\0b", 3)}}, "source_file contains a NUL byte"},
      {Json{{"source_file", "/a"}, {"weight", "high"}}, "weight must be a number"},
      {Json{{"source_file", "/a"}, {"weight", nullptr}}, "weight must be a number"},
      {Json{{"source_file", "/a"}, {"weight", "nan"}}, "weight must be a number"},
      {Json{{"source_file", "/a"}, {"weight", "inf"}}, "weight must be a number"},
      {Json{{"source_file", "/a"}, {"weight", -0.5}}, "weight must be >= 0"},
      {Json{{"source_file", "/a"}, {"category", 5}}, "category must be a string"},
  };
  for (const Case& c : cases) {
    auto reply = post("/config/authority", c.body);
    EXPECT_EQ(reply.status, 400) << c.body.dump();
    EXPECT_EQ(detail_of(reply), c.detail) << c.body.dump();
  }
  // A body that is valid JSON but not an object is refused with 422, not 400. Since every request
  // above was refused, no weight was stored and the summary is still empty.
  EXPECT_EQ(send("POST", "/config/authority", "[]").status, 422);
  EXPECT_EQ(get("/config/authority").body, Json::parse(R"({"authority": {}})"));
}

TEST_F(AuthorityRoutesTest, AutoClassifyKeepsManualWeights) {
  start();
  // With an empty corpus there is nothing to classify, so the counts object is {}.
  EXPECT_EQ(post("/config/authority/auto-classify").body, Json::parse(R"({"classified": {}, "status": "ok"})"));

  add({make_chunk("a1", "alpha text", "/notes/a.txt"), make_chunk("b1", "beta text", "/notes/b.txt")});
  ASSERT_EQ(post("/config/authority", Json{{"source_file", "/notes/a.txt"}, {"weight", 2.5}}).status, 200);
  auto reply = post("/config/authority/auto-classify");
  ASSERT_EQ(reply.status, 200);
  std::int64_t counted = 0;
  for (const auto& [category, count] : reply.body["classified"].items()) counted += count.get<std::int64_t>();
  // Both files are counted: /notes/b.txt, and /notes/a.txt even though its weight was set by hand.
  // The manual weight of 2.5 still survives.
  EXPECT_EQ(counted, 2);  // the manual file is counted under its file-name category
  EXPECT_DOUBLE_EQ(keeper().get_authority("/notes/a.txt"), 2.5);
}

TEST_F(AuthorityRoutesTest, InstructionsRoundTripAndCountCharacters) {
  start();
  EXPECT_EQ(get("/config/instructions").body, Json::parse(R"({"instructions": ""})"));
  // The reply's length is 19 code points, not 21 bytes, because é and ç count once each.
  auto accented = post("/config/instructions", Json{{"instructions", "Réponds en français"}});
  EXPECT_EQ(accented.body, Json::parse(R"({"status": "ok", "length": 19})"));
  EXPECT_EQ(get("/config/instructions").body["instructions"], "Réponds en français");

  // An empty object stores "", which the following GET confirms.
  EXPECT_EQ(post("/config/instructions", Json::object()).body["length"], 0);
  EXPECT_EQ(get("/config/instructions").body["instructions"], "");
}

TEST_F(AuthorityRoutesTest, InstructionsRefuseOtherTypesAndOversizedText) {
  start();
  ASSERT_EQ(post("/config/instructions", Json{{"instructions", "keep"}}).status, 200);
  // Null is refused like the other types, because only an absent member takes the "" default.
  for (const Json& value : {Json(nullptr), Json(3), Json::array({"a"})}) {
    auto reply = post("/config/instructions", Json{{"instructions", value}});
    EXPECT_EQ(reply.status, 400) << value.dump();
    EXPECT_EQ(detail_of(reply), "instructions must be a string");
  }
  auto big = post("/config/instructions", Json{{"instructions", std::string(100001, 'x')}});
  EXPECT_EQ(big.status, 400);
  // 100000 characters is exactly the limit and passes. The 'x' characters are single-byte, so the
  // stored size of 100000 also equals the character count.
  EXPECT_EQ(post("/config/instructions", Json{{"instructions", std::string(100000, 'x')}}).status, 200);
  // The cross-origin POST is refused with 403 and does not overwrite the text, so the 100000
  // characters stored before remain.
  auto cross = send("POST", "/config/instructions", R"({"instructions": "evil"})",
                    {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(keeper().get_project_instructions().size(), 100000u);
}

}  // namespace
}  // namespace zirn
