#include "template/brace_template.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace orvane::tmpl {
namespace {

TEST(BraceTemplate, RendersPlaceholdersAndLiteralBraces) {
  struct Case { const char* text; Map values; const char* want; };
  const Case cases[] = {
      {"plain", {}, "plain"},
      {"{a} and {a}", {{"a", Value("x")}}, "x and x"},
      {"{{literal}} {a}", {{"a", Value(1)}}, "{literal} 1"},
      {"}}{{", {}, "}{"},
      {"{a}{b}", {{"a", Value("")}, {"b", Value(2.5)}}, "2.5"},
      // Text form: lists and maps as Python prints them, None and booleans too.
      {"{t}", {{"t", Value(List{Value("orders"), Value("users")})}}, "['orders', 'users']"},
      {"{m}|{n}|{b}", {{"m", Value(Map{{"k", Value(1)}})}, {"n", Value()}, {"b", Value(true)}},
       "{'k': 1}|None|True"},
      // Extra values are ignored.
      {"{a}", {{"a", Value("x")}, {"unused", Value("y")}}, "x"},
      {"caf\xc3\xa9 {\xc3\xa9t\xc3\xa9}", {{"\xc3\xa9t\xc3\xa9", Value("\xe2\x82\xac")}},
       "caf\xc3\xa9 \xe2\x82\xac"},
  };
  for (const auto& c : cases) EXPECT_EQ(BraceTemplate(c.text).Render(c.values), c.want) << c.text;
}

TEST(BraceTemplate, SubstitutionIsSinglePass) {
  BraceTemplate t("{a}-{b}");
  EXPECT_EQ(t.Render({{"a", Value("{b}")}, {"b", Value("{{x}}")}}), "{b}-{{x}}");
  EXPECT_EQ(t.names(), (std::vector<std::string>{"a", "b"}));
}

TEST(BraceTemplate, MissingValueIsAKeyErrorNamingIt) {
  BraceTemplate t("{dialect} {user_question}");
  try {
    t.Render({{"dialect", Value("sqlite")}});
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "user_question");
  }
}

TEST(BraceTemplate, RejectsMalformedAndUnsupportedPlaceholders) {
  struct Case { const char* text; const char* needle; };
  const Case cases[] = {
      {"a } b", "single '}'"},      {"a { b", "unclosed '{'"},
      {"{}", "'{}'"},               {"{0}", "'{0}'"},
      {"{a.b}", "'{a.b}'"},         {"{a!r}", "'{a!r}'"},
      {"{a:>5}", "'{a:>5}'"},       {"{ a }", "'{ a }'"},
      {"{a{b}}", "nested"},
  };
  for (const auto& c : cases) {
    try {
      BraceTemplate t(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace orvane::tmpl
