#include "common/json_parse.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/json_text.h"

namespace orvane {
namespace {

std::string Nested(std::size_t depth, const std::string& inner = "1") {
  std::string s;
  for (std::size_t k = 0; k < depth; ++k) s += k % 2 ? "{\"k\": " : "[";
  s += inner;
  for (std::size_t k = depth; k-- > 0;) s += k % 2 ? "}" : "]";
  return s;
}

// 20,000 nested brackets in a member nobody reads used to overflow the
// stack of the conversion after parsing; every entry point now refuses
// the text past the limit with a clear error.
TEST(JsonParse, RefusesNestingPastTheLimitAtEveryEntryPoint) {
  std::string deep = "{\"used\": 1, \"unused\": " + Nested(20'000) + "}";
  EXPECT_THROW(ParseJsonDocument(deep), JsonDepthError);
  try {
    ParseJson(deep);
    FAIL();
  } catch (const JsonDepthError& e) {
    EXPECT_STREQ(e.what(), "the text is not valid JSON (nested deeper than 512 levels)");
  }
  std::string problem;
  EXPECT_TRUE(ParseJsonOrDiscarded(deep, &problem).is_discarded());
  EXPECT_EQ(problem, "nested deeper than 512 levels");

  // The limit itself is allowed (the outer object counts as one level).
  EXPECT_NO_THROW(ParseJsonDocument(Nested(512)));
  EXPECT_THROW(ParseJsonDocument(Nested(513)), JsonDepthError);
  EXPECT_NO_THROW(ParseJsonDocument(Nested(3), 3));
  EXPECT_THROW(ParseJsonDocument(Nested(4), 3), JsonDepthError);
}

TEST(JsonParse, KeepsOrderAndTakesTheLastOfDuplicateKeysLikePython) {
  Value v = ParseJson(R"({"b": 1, "a": [true, null, 2.5, "x"], "b": {"c": -3}, "big": 18446744073709551615})");
  ASSERT_TRUE(v.is_map());
  std::vector<std::string> keys;
  for (const auto& [k, e] : v.AsMap()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "big"}));
  EXPECT_EQ(DumpJsonPythonStyle(v.AsMap().At("b")), R"({"c": -3})");
  EXPECT_EQ(DumpJsonPythonStyle(v.AsMap().At("a")), R"([true, null, 2.5, "x"])");
  EXPECT_EQ(ParseJsonDocument(R"({"x": 1, "x": 2})").dump(), R"({"x":2})");
}

TEST(JsonParse, MalformedTextGivesThePositionButNotTheText) {
  for (const char* text : {"{\"key\": sk-secret}", "[1, 2", "{} trailing", ""}) {
    SCOPED_TRACE(text);
    try {
      ParseJson(text);
      FAIL();
    } catch (const ValueError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("is not valid JSON (error at byte"), std::string::npos) << what;
      EXPECT_EQ(what.find("secret"), std::string::npos);
      EXPECT_EQ(what.find("trailing"), std::string::npos);
    }
  }
}

std::string ManyMembers(int n) {
  std::string text = "{";
  for (int k = 0; k < n; ++k) text += (k ? ", \"k" : "\"k") + std::to_string(k) + "\": " + std::to_string(k);
  return text + "}";
}

double SecondsToParse(const std::string& text) {
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    auto start = std::chrono::steady_clock::now();
    Value v = ParseJson(text);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

// 200,000 members took 100 s when each insert searched the members before
// it. The check is on growth, not on a time, so it holds in slow builds
// too: sixteen times the members must cost well under the 256 times a
// quadratic parse would. The sizes are far apart so that cache effects and
// a busy machine (each size's best of five runs) cannot pass for growth.
TEST(JsonParse, ManyMembersParseInLinearTime) {
  Value v = ParseJson(ManyMembers(200'000), "reply body");
  EXPECT_EQ(v.AsMap().size(), 200'000u);
  EXPECT_EQ(v.AsMap().At("k199999").AsInt(), 199'999);
  double small = SecondsToParse(ManyMembers(10'000));
  double large = SecondsToParse(ManyMembers(160'000));
  EXPECT_LT(large, 100 * small) << small << " s for 10,000 members, " << large << " s for 160,000";
}

}  // namespace
}  // namespace orvane
