#include "picker/yaml_data.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json_text.h"

namespace orvane::picker {
namespace {

std::string Json(const std::string& yaml) { return DumpJsonPythonStyle(ParseYaml(yaml)); }

// Each of these crashed, hung or exhausted memory in the YAML reading; each
// is now an error naming the file and the cause.
TEST(ParseYaml, HostileTextIsRefusedBeforeItCanCrashOrHang) {
  struct Case {
    std::string text;
    std::string why;
  };
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c)
    laughs += std::string(1, c) + ": &" + c + " [" + std::string("*") + char(c - 1) + ", *" + char(c - 1) +
              ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  const Case cases[] = {
      {"&a [*a]", "the alias *a names no complete anchor"},          // crashed the host
      {", a", "did not find expected node content"},                  // looped for ever
      {"- a\n, b", "did not find expected"},
      {"!tag:yaml.org,#", "did not find expected"},                  // found by fuzzing: looped
      {"\"x\" ,", "did not find expected"},
      {std::string("\0,\a\n  \n a", 9), "control characters are not allowed"},  // found by fuzzing: looped
      {"!\xd5\x9c\n\n?\n\n?????????\n\n???:\n ???\n\n0", "line"},  // found by fuzzing: looped
      {"a: \xff\n", "invalid"},
      {"a: 1\n---\nb: 2\n", "expected a single document, found 2"},
      {"? [a]\n: 1\n", "only text keys are supported"},
      {std::string(20'000, '[') + std::string(20'000, ']'), "nesting deeper than 64 levels"},
      {[] { std::string s; for (int k = 0; k < 100; ++k) s += std::string(k, ' ') + "k:\n"; return s; }(),
       "nesting deeper than 64 levels"},
      {[] { std::string s; for (int k = 0; k < 100; ++k) s += "- "; return s + "x"; }(), "nesting deeper"},
      {laughs, "more than 100000 values once aliases are expanded"},
      {"a: '" + std::string(2u << 20, 'x') + "'", "larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      ParseYaml(c.text, "tools.yaml");
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      std::string what = e.what();
      EXPECT_EQ(what.rfind("tools.yaml: ", 0), 0u) << what;
      EXPECT_NE(what.find(c.why), std::string::npos) << what;
    }
  }
}

// What the scan skips must not be mistaken for structure: commas, brackets
// and '#' inside quoted and block scalars, comments, deep-looking text.
TEST(ParseYaml, OrdinaryFilesStillLoad) {
  EXPECT_EQ(Json("description: |\n  , a list:\n  * [one\n  - {two\n\nname: \"x, [y\"\n"),
            R"({"description": ", a list:\n* [one\n- {two\n", "name": "x, [y"})");
  EXPECT_EQ(Json("a: 'it''s, [fine'  # [not counted\nb: [1, {c: [2, 3]}, 'd]']\n"),
            R"({"a": "it's, [fine", "b": [1, {"c": [2, 3]}, "d]"]})");
  EXPECT_EQ(Json("base: &b {x: 1}\nuse: [*b, *b]\n"), R"({"base": {"x": 1}, "use": [{"x": 1}, {"x": 1}]})");
  EXPECT_EQ(Json("- - - x\n"), R"([[["x"]]])");
  EXPECT_EQ(Json("text: a, b\n"), R"({"text": "a, b"})");
  // Found by fuzzing: a float past the range threw out_of_range.
  EXPECT_EQ(Json("[1e99999, -1e99999, 1e-99999]"), "[Infinity, -Infinity, 0.0]");
}

TEST(ParseYaml, TheShippedToolFileLoads) {
  const char* root = std::getenv("ORVANE_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  Value v = LoadYamlFile(std::string(root) + "/python/orvaneai/function_calling/prompt/relevant_table.yaml");
  EXPECT_TRUE(v.is_map());
}

}  // namespace
}  // namespace orvane::picker
