/*
 * Tests parsing, validation and round-tripping of the three request bodies. problems_of flattens a
 * ValidationError into "loc|type" strings, so each case states exactly which problems a body must
 * produce, and in what order.
 */
#include "models/requests.h"

#include <gtest/gtest.h>

namespace zirn {
namespace {

// Every problem of a failed parse as "loc|type" texts.
std::vector<std::string> problems_of(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const ValidationError& error) {
    std::vector<std::string> out;
    for (const ValidationProblem& problem : error.problems()) out.push_back(dumps(problem.loc) + "|" + problem.type);
    return out;
  }
  // A parse that succeeds yields this marker, so a missing failure shows up as a mismatch rather
  // than passing silently.
  return {"no error"};
}

// 5.0 is accepted as the integer 5, an unknown field such as "extra" is ignored, and an explicit
// null session_id means none. Running to_json back through from_json reproduces the same JSON.
TEST(QueryRequest, DefaultsAndRoundTrip) {
  QueryRequest request = QueryRequest::parse(R"({"q": "what is zirn?"})");
  EXPECT_EQ(request.q, "what is zirn?");
  EXPECT_EQ(request.top_k, 10);
  EXPECT_EQ(request.offset, 0);
  EXPECT_FALSE(request.session_id);
  EXPECT_TRUE(request.answer);
  EXPECT_EQ(dumps(request.to_json()),
            R"({"q": "what is zirn?", "top_k": 10, "offset": 0, "session_id": null, "answer": true})");

  QueryRequest full = QueryRequest::parse(
      R"({"q": "x", "top_k": 0, "offset": 5.0, "session_id": "s1", "answer": false, "extra": [1]})");
  EXPECT_EQ(full.top_k, 0);
  EXPECT_EQ(full.offset, 5);
  EXPECT_EQ(full.session_id, "s1");
  EXPECT_FALSE(full.answer);
  QueryRequest again = QueryRequest::from_json(full.to_json());
  EXPECT_EQ(dumps(again.to_json()), dumps(full.to_json()));
  EXPECT_FALSE(QueryRequest::parse(R"({"q": "x", "session_id": null})").session_id);
}

// Problems come in field order (q, then top_k, then session_id). Strings, booleans and null are
// int_type, while fractional or oversized numbers are int_from_float. A non-object body, truncated
// or empty text, and invalid UTF-8 are problems of the whole body at ["body"].
TEST(QueryRequest, RejectsBadBodiesListingEveryProblem) {
  struct Case {
    const char* body;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"{}", {R"(["body", "q"]|missing)"}},
      {R"({"q": 5})", {R"(["body", "q"]|string_type)"}},
      {R"({"q": null})", {R"(["body", "q"]|string_type)"}},
      {R"({"q": "x", "top_k": "5"})", {R"(["body", "top_k"]|int_type)"}},
      {R"({"q": "x", "top_k": 2.5})", {R"(["body", "top_k"]|int_from_float)"}},
      {R"({"q": "x", "top_k": -1})", {R"(["body", "top_k"]|greater_than_equal)"}},
      {R"({"q": "x", "offset": -3})", {R"(["body", "offset"]|greater_than_equal)"}},
      {R"({"q": "x", "top_k": null})", {R"(["body", "top_k"]|int_type)"}},
      {R"({"q": "x", "answer": "yes"})", {R"(["body", "answer"]|bool_type)"}},
      {R"({"q": "x", "top_k": true})", {R"(["body", "top_k"]|int_type)"}},
      {R"({"q": "x", "top_k": 99999999999999999999})", {R"(["body", "top_k"]|int_from_float)"}},
      {R"({"top_k": "a", "session_id": 3})",
       {R"(["body", "q"]|missing)", R"(["body", "top_k"]|int_type)", R"(["body", "session_id"]|string_type)"}},
      {"[1, 2]", {R"(["body"]|model_attributes_type)"}},
      {"{\"q\": ", {R"(["body"]|json_invalid)"}},
      {"", {R"(["body"]|json_invalid)"}},
      {"{\"q\": \"\xff\"}", {R"(["body"]|json_invalid)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(problems_of([&] { QueryRequest::parse(c.body); }), c.want) << c.body;
  }
}

// detail() lists each problem with loc, msg and type; error_body() joins them as "dotted.loc: msg"
// with "; " between.
TEST(ValidationError, DetailAndErrorBody) {
  try {
    QueryRequest::parse(R"({"top_k": -1})");
    FAIL() << "no error";
  } catch (const ValidationError& error) {
    EXPECT_EQ(dumps(error.detail()),
              R"([{"loc": ["body", "q"], "msg": "Field required", "type": "missing"}, )"
              R"({"loc": ["body", "top_k"], "msg": "Input should be greater than or equal to 0", )"
              R"("type": "greater_than_equal"}])");
    EXPECT_EQ(dumps(error.error_body()),
              R"({"error": "validation_error", "detail": "body.q: Field required; )"
              R"(body.top_k: Input should be greater than or equal to 0"})");
  }
}

// Null optionals read as none, and max_pages 0 stays 0 at this level. Each bad list element is
// reported separately, with its index in loc.
TEST(IngestRequest, PathsRequiredAndOptionalsMayBeNull) {
  IngestRequest request = IngestRequest::parse(R"({"paths": ["/a", "b c"], "crawl_depth": null})");
  EXPECT_EQ(request.paths, (std::vector<std::string>{"/a", "b c"}));
  EXPECT_FALSE(request.name);
  EXPECT_FALSE(request.crawl_depth);
  EXPECT_FALSE(request.max_pages);
  IngestRequest full = IngestRequest::parse(R"({"paths": [], "name": "docs", "crawl_depth": 2, "max_pages": 0})");
  EXPECT_TRUE(full.paths.empty());
  EXPECT_EQ(full.name, "docs");
  EXPECT_EQ(full.crawl_depth, 2);
  EXPECT_EQ(full.max_pages, 0);
  EXPECT_EQ(dumps(full.to_json()), R"({"paths": [], "name": "docs", "crawl_depth": 2, "max_pages": 0})");

  EXPECT_EQ(problems_of([] { IngestRequest::parse("{}"); }), (std::vector<std::string>{R"(["body", "paths"]|missing)"}));
  EXPECT_EQ(problems_of([] { IngestRequest::parse(R"({"paths": "/a"})"); }),
            (std::vector<std::string>{R"(["body", "paths"]|list_type)"}));
  EXPECT_EQ(problems_of([] { IngestRequest::parse(R"({"paths": ["/a", 3, null], "max_pages": "x"})"); }),
            (std::vector<std::string>{R"(["body", "paths", 1]|string_type)", R"(["body", "paths", 2]|string_type)",
                                      R"(["body", "max_pages"]|int_type)"}));
}

// An integer temperature reads as 1.0 and 0.7 writes back as 0.7, and to_json includes api_key. A
// non-number temperature is float_type, and a fractional max_tokens is int_from_float.
TEST(ConfigRequest, OnlyProviderIsRequired) {
  ConfigRequest request = ConfigRequest::parse(R"({"provider": "openai", "model": "gpt-4o", "api_key": "sk-1"})");
  EXPECT_EQ(request.provider, "openai");
  EXPECT_EQ(request.model, "gpt-4o");
  EXPECT_FALSE(request.temperature);
  EXPECT_EQ(dumps(request.to_json()),
            R"({"provider": "openai", "model": "gpt-4o", "api_key": "sk-1", "base_url": null, )"
            R"("temperature": null, "max_tokens": null})");
  ConfigRequest numbers = ConfigRequest::parse(R"({"provider": "ollama", "temperature": 1, "max_tokens": 512})");
  EXPECT_EQ(numbers.temperature, 1.0);
  EXPECT_EQ(numbers.max_tokens, 512);
  EXPECT_EQ(dumps(ConfigRequest::parse(R"({"provider": "x", "temperature": 0.7})").to_json()["temperature"]), "0.7");

  EXPECT_EQ(problems_of([] { ConfigRequest::parse(R"({"model": "m", "temperature": "hot", "max_tokens": 1.5})"); }),
            (std::vector<std::string>{R"(["body", "provider"]|missing)", R"(["body", "temperature"]|float_type)",
                                      R"(["body", "max_tokens"]|int_from_float)"}));
}

}  // namespace
}  // namespace zirn
