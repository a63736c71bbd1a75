#include "common/json_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.h"

namespace orvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseJson, KeepsMemberOrderAndNumberKinds) {
  Value v = ParseJson(R"({"z": 1, "a": [true, null, 1.5, "x"], "big": 18446744073709551615, "m": -3, "low": -9223372036854775808, "top": 9223372036854775807})");
  std::vector<std::string> keys;
  for (const auto& [k, item] : v.AsMap()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "big", "m", "low", "top"}));
  EXPECT_TRUE(v.AsMap().At("z").is_int());
  // Beyond int64 a float of the same magnitude, never a wrapped negative.
  EXPECT_TRUE(v.AsMap().At("big").is_float());
  EXPECT_EQ(v.AsMap().At("big").AsNumber(), 18446744073709551615.0);
  EXPECT_EQ(v.AsMap().At("low").AsInt(), INT64_MIN);
  EXPECT_EQ(v.AsMap().At("top").AsInt(), INT64_MAX);
  EXPECT_EQ(v.AsMap().At("m").AsInt(), -3);
  const List& a = v.AsMap().At("a").AsList();
  EXPECT_TRUE(a[0].AsBool());
  EXPECT_TRUE(a[1].is_none());
  EXPECT_EQ(a[2].AsNumber(), 1.5);
}

TEST(ParseJson, ErrorNeverQuotesTheText) {
  try {
    ParseJson(R"({"api_key": "sk-secret-4711")", "reply body");
    ADD_FAILURE() << "parsed";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), Not(HasSubstr("sk-secret")));
    EXPECT_STREQ(e.what(), "reply body is not valid JSON (error at byte 29)");
  }
}

}  // namespace
}  // namespace orvane
