#include "template/jinja_template.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace orvane::tmpl {
namespace {

Value Pairs(std::initializer_list<std::pair<const char*, Value>> items) {
  List out;
  for (const auto& [a, b] : items) out.push_back(Value(Tuple{{Value(a), b}}));
  return Value(std::move(out));
}

TEST(JinjaTemplate, SubstitutesNamesAndRendersUndefinedAsEmpty) {
  struct Case { const char* text; Map values; const char* want; };
  const Case cases[] = {
      {"<{{ a }}|{{a}}|{{\n a \t}}>", {{"a", Value("x")}}, "<x|x|x>"},
      {"[{{ missing }}]", {}, "[]"},
      {"{{ n }} {{ b }} {{ l }}", {{"n", Value()}, {"b", Value(false)}, {"l", Value(List{Value(1), Value("'")})}},
       "None False [1, \"'\"]"},
      {"{{ m.k }}/{{ m.nope }}", {{"m", Value(Map{{"k", Value("v")}})}}, "v/"},
      // Lone braces and "%}" or "}}" outside tags are text.
      {"{ } }} %} {x}", {}, "{ } }} %} {x}"},
      // One trailing line break is dropped, line breaks are normalised.
      {"a\r\nb\rc\n", {}, "a\nb\nc"},
      {"a\n\n", {}, "a\n"},
      {"{{ a }}", {{"a", Value("{{ b }} {% for %}")}, {"b", Value("no")}}, "{{ b }} {% for %}"},
  };
  for (const auto& c : cases) EXPECT_EQ(JinjaTemplate(c.text).Render(c.values), c.want) << c.text;
}

TEST(JinjaTemplate, ForLoopsOverPairsWithLoopIndex) {
  JinjaTemplate t("{% for q, e in pairs %}<{{ loop.index }}:{{ q }}={{ e }}>{% endfor %}");
  EXPECT_EQ(t.Render({{"pairs", Pairs({{"q1", Value("e1")}, {"q2", Value(List{Value(Tuple{{Value(1)}})})}})}}),
            "<1:q1=e1><2:q2=[(1,)]>");
  EXPECT_EQ(t.Render({{"pairs", Value(List{})}}), "");
  EXPECT_EQ(t.Render({}), "");  // an undefined list loops zero times
  // Pairs given as lists unpack too.
  EXPECT_EQ(t.Render({{"pairs", Value(List{Value(List{Value("a"), Value("b")})})}}), "<1:a=b>");
}

TEST(JinjaTemplate, NestedLoopsAndLoopAttributes) {
  JinjaTemplate t(
      "{% for x in xs %}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}"
      "({% for y in x %}{{ loop.index }}{{ y }}{% endfor %}){{ loop.index }};{% endfor %}");
  Value xs = Value(List{Value("ab"), Value(List{Value(7)})});
  EXPECT_EQ(t.Render({{"xs", xs}}), "0TrueFalse2(1a2b)1;1FalseTrue2(17)2;");
  // Loop names shadow values of the same name only inside the loop.
  JinjaTemplate s("{{ q }}{% for q in qs %}{{ q }}{% endfor %}{{ q }}");
  EXPECT_EQ(s.Render({{"q", Value("o")}, {"qs", Value(List{Value("i")})}}), "oio");
}

TEST(JinjaTemplate, RenderErrorsAreWordedAsPythonWordsThem) {
  JinjaTemplate t("{% for a, b in xs %}{% endfor %}");
  EXPECT_THROW(t.Render({{"xs", Value(List{Value(Tuple{{Value(1)}})})}}), ValueError);
  EXPECT_THROW(t.Render({{"xs", Value(List{Value(Tuple{{Value(1), Value(2), Value(3)}})})}}), ValueError);
  EXPECT_THROW(t.Render({{"xs", Value(List{Value(5)})}}), TypeError);
  EXPECT_THROW(t.Render({{"xs", Value(5)}}), TypeError);
  try {
    JinjaTemplate("{{ a.b }}").Render({});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'a' is undefined"), std::string::npos) << e.what();
  }
}

TEST(JinjaTemplate, RejectsEveryOtherConstructNamingIt) {
  struct Case { const char* text; const char* needle; };
  const Case cases[] = {
      {"{{ x|upper }}", "filter"},
      {"{{ f() }}", "call"},
      {"{{ x[0] }}", "subscript"},
      {"{{ 'a' }}", "string literal"},
      {"{{ 1 }}", "number literal"},
      {"{{ a + b }}", "operator '+'"},
      {"{{ a ~ b }}", "operator '~'"},
      {"{{ a and b }}", "operator 'and'"},
      {"{{ a if b }}", "conditional expression 'if'"},
      {"{{ none }}", "literal 'none'"},
      {"{{ a b }}", "'b' after an expression"},
      {"{{ }}", "empty expression"},
      {"{# note #}", "comment"},
      {"{{- a }}", "whitespace control '-'"},
      {"{{ a -}}", "whitespace control '-'"},
      {"{%+ for a in b %}{% endfor %}", "whitespace control '+'"},
      {"{% if a %}{% endif %}", "tag 'if'"},
      {"{% set a = 1 %}", "tag 'set'"},
      {"{% raw %}{% endraw %}", "tag 'raw'"},
      {"{% for a in b if a %}{% endfor %}", "loop filter 'if'"},
      {"{% for a in b %}{% else %}{% endfor %}", "tag 'else'"},
      {"{% for a in b recursive %}{% endfor %}", "recursive"},
      {"{% for (a, b) in c %}{% endfor %}", "parenthesised"},
      {"{% for a in b %}{{ loop.cycle }}{% endfor %}", "loop.cycle"},
      {"{% for a in b %}{{ loop }}{% endfor %}", "loop object"},
      {"{% for a in b %}", "never closed"},
      {"{% endfor %}", "without a matching 'for'"},
      {"{{ a ", "never closed"},
      {"x\n{{ a.1 }}", "line 2"},
  };
  for (const auto& c : cases) {
    try {
      JinjaTemplate t(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos)
          << c.text << " -> " << e.what();
    }
  }
}

}  // namespace
}  // namespace orvane::tmpl
