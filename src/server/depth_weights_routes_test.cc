// POST /search-depth and the /config/weights routes over real HTTP.

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "server/management_test_util.h"
#include "server/search_routes.h"

namespace zirn {
namespace {

using testing_server::detail_of;
using testing_server::ManagementTest;

class DepthWeightsTest : public ManagementTest {
 protected:
  // The built-in defaults as JSON, and the raw stored setting under "fine_score_weights".
  Json defaults() { return weights_to_json(engine::get_default_weights()); }
  std::optional<std::string> saved() { return keeper().get_project_config("fine_score_weights"); }
};

TEST_F(DepthWeightsTest, SearchDepthIsAppliedSavedAndDescribed) {
  start();
  auto automatic = post("/search-depth?depth=0");
  ASSERT_EQ(automatic.status, 200) << automatic.raw.body;
  // The automatic depth depends on what the engine computes here, so the expected text is built
  // from it.
  const int effective = engine::_effective_search_depth();
  const std::string count = std::to_string(effective);
  // The raw text comparison also checks key order and the note wording.
  EXPECT_EQ(automatic.raw.body, "{\"search_depth\": 0, \"effective\": " + count + ", \"note\": \"Auto (" + count +
                                    " candidates)\"}");

  auto fixed = post("/search-depth?depth=5000");
  EXPECT_EQ(fixed.body, Json::parse(R"({"search_depth": 5000, "effective": 5000, "note": "Fixed at 5000 candidates"})"));
  EXPECT_EQ(engine::get_search_depth(), 5000);
  EXPECT_EQ(keeper().get_project_config("search_depth"), "5000");
  // /stats reports the new depth too.
  EXPECT_EQ(get("/stats").body["search_depth"], 5000);

  // 500000 is the top of the range and is accepted. One above it, a negative value, a missing
  // value or a non-integer is a 422, and the engine keeps 500000.
  EXPECT_EQ(post("/search-depth?depth=500000").status, 200);
  for (const char* bad : {"/search-depth", "/search-depth?depth=500001", "/search-depth?depth=-1",
                          "/search-depth?depth=many"}) {
    EXPECT_EQ(post(bad).status, 422) << bad;
  }
  EXPECT_EQ(engine::get_search_depth(), 500000);
}

TEST_F(DepthWeightsTest, FreshCorpusAnswersTheDefaults) {
  start();
  auto reply = get("/config/weights");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["is_default"], true);
  EXPECT_EQ(reply.body["weights"], defaults());
  EXPECT_EQ(reply.body["defaults"], defaults());
  // The defaults hold eight named weights.
  EXPECT_EQ(reply.body["defaults"].size(), 8u);
}

TEST_F(DepthWeightsTest, SavesMergeOverTheBuiltInDefaults) {
  start();
  // An empty object still saves (is_default turns false), and the saved weights equal the
  // defaults.
  auto empty = post("/config/weights", Json::object());
  ASSERT_EQ(empty.status, 200) << empty.raw.body;
  EXPECT_EQ(empty.body["weights"], defaults());
  EXPECT_EQ(get("/config/weights").body["is_default"], false);

  Json want = defaults();
  want["density"] = 2.0;
  // The integer 2 comes back as 2.0; the wrapped form ignores the extra top-level member.
  EXPECT_EQ(post("/config/weights", Json{{"density", 2}}).body, Json({{"weights", want}, {"status", "ok"}}));
  EXPECT_EQ(post("/config/weights", Json{{"weights", {{"density", 2}}}, {"other", 1}}).body["weights"], want);
  // The stored text is exactly dumps() of the weights returned.
  EXPECT_EQ(saved(), dumps(want));

  // A later save starts again from the defaults.
  Json title_only = defaults();
  title_only["title"] = 3.0;
  EXPECT_EQ(post("/config/weights", Json{{"title", 3}}).body["weights"], title_only);
  EXPECT_EQ(get("/config/weights").body["weights"], title_only);

  // A numeric string is parsed, true counts as 1.0, and zero is allowed because only values below
  // zero are refused.
  EXPECT_EQ(post("/config/weights", Json{{"density", "0.5"}}).body["weights"]["density"], 0.5);
  EXPECT_EQ(post("/config/weights", Json{{"density", true}}).body["weights"]["density"], 1.0);
  EXPECT_EQ(post("/config/weights", Json{{"density", 0}}).body["weights"]["density"], 0.0);
}

TEST_F(DepthWeightsTest, BadWeightsAreRefusedAndNothingIsSaved) {
  start();
  ASSERT_EQ(post("/config/weights", Json{{"phrase", 4}}).status, 200);
  const auto before = saved();
  const std::string valid =
      "['absence_penalty', 'all_present', 'compound', 'density', 'filename_exact', 'filename_sub', 'phrase', 'title']";
  struct Case {
    std::string body;
    std::string detail;
  };
  // The first failing key decides the message: "bogus" is reported before "density", and "title"
  // after a valid "density". "nan" is not a number, "inf" is not finite, and "-inf" fails the >= 0
  // check first. A null value is shown as None.
  const Case cases[] = {
      {R"({"density": -0.1})", "Weight 'density' must be >= 0"},
      {R"({"bogus": 1, "density": -1})", "Unknown weight key: bogus. Valid: " + valid},
      {R"({"density": 1, "title": -2})", "Weight 'title' must be >= 0"},
      {R"({"density": "abc"})", "Weight 'density' must be a number, got: abc"},
      {R"({"density": null})", "Weight 'density' must be a number, got: None"},
      {R"({"density": [1]})", "Weight 'density' must be a number, got: [1]"},
      {R"({"density": "nan"})", "Weight 'density' must be a number, got: nan"},
      {R"({"density": "inf"})", "Weight 'density' must be a finite number"},
      {R"({"density": "-inf"})", "Weight 'density' must be >= 0"},
  };
  for (const Case& c : cases) {
    auto reply = send("POST", "/config/weights", c.body);
    EXPECT_EQ(reply.status, 400) << c.body << " -> " << reply.raw.body;
    EXPECT_EQ(detail_of(reply), c.detail) << c.body;
  }
  // A non-object body, a null or array "weights", and unparseable text are 422, not 400.
  for (const char* body : {"[1, 2]", R"({"weights": null})", R"({"weights": [1]})", "not json"}) {
    EXPECT_EQ(send("POST", "/config/weights", body).status, 422) << body;
  }
  // None of the refused saves changed the stored text.
  EXPECT_EQ(saved(), before);
}

TEST_F(DepthWeightsTest, ResetAndUnreadableStoredWeightsGiveTheDefaults) {
  start();
  ASSERT_EQ(post("/config/weights", Json{{"density", 2}}).status, 200);
  auto reset = del("/config/weights");
  EXPECT_EQ(reset.body, Json({{"weights", defaults()}, {"status", "reset_to_defaults"}}));
  // The reset leaves an empty string, not a missing setting.
  EXPECT_EQ(saved(), "");
  EXPECT_EQ(get("/config/weights").body["is_default"], true);

  // Unparseable stored text is reported as the defaults, not as an error.
  keeper().set_project_config("fine_score_weights", "{not json");
  auto reply = get("/config/weights");
  EXPECT_EQ(reply.body["is_default"], true);
  EXPECT_EQ(reply.body["weights"], defaults());
}

}  // namespace
}  // namespace zirn
