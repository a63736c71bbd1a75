#include <gtest/gtest.h>

#include "prompts/answer_preamble.h"
#include "prompts/flow_templates.h"
#include "template/jinja_template.h"
#include "template/text_template.h"

namespace orvane::prompts {
namespace {

TEST(PromptTexts, HaveTheirExactLengths) {
  struct Case { std::string_view text; std::size_t length; };
  const Case cases[] = {
      {kSqlPrefix, 319},
      {kGetRelevantTableNamesTemplate, 130},
      {kTailGetRelevantTableNamesTemplate, 183},
      {kRewriteQuestionTemplate, 326},
      {kCorrectSqlTemplate, 988},
      {kPandasSystemTemplate, 1716},
      {kPandasHumanTemplate, 416},
      {kFinalNodePrompt, 394},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text.size(), c.length) << c.text.substr(0, 40);
}

TEST(PromptTexts, ModuleTableListsEveryFlowTemplateByName) {
  std::vector<std::string_view> names;
  for (const auto& t : kFlowTemplates) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "SQL_PREFIX", "GET_RELEVANT_TABLE_NAMES_TEMPLATE",
                       "TAIL_GET_RELEVANT_TABLE_NAMES_TEMPLATE", "REWRITE_QUESTION_TEMPLATE",
                       "CORRECT_SQL_TEMPLATE", "PANDAS_SYSTEM_TEMPLATE", "PANDAS_HUMAN_TEMPLATE"}));
  EXPECT_EQ(kFlowTemplates[5].text.data(), kPandasSystemTemplate.data());
}

TEST(PromptTexts, WordingQuirksAreKept) {
  EXPECT_EQ(kPandasSystemTemplate.front(), '"');
  for (std::string_view word : {"metion", "doesnt", "dont", "intelligent ag\nent."})
    EXPECT_NE(kPandasSystemTemplate.find(word), std::string_view::npos) << word;
  EXPECT_NE(kTailGetRelevantTableNamesTemplate.find("{\"relevant_tables\": [\"TABLE_NAME_1\", \"TABLE_NAME_2\"]}."),
            std::string_view::npos);
}

TEST(PromptTexts, SqlPrefixCarriesTheDialectTwice) {
  std::string out = tmpl::TextTemplate(kSqlPrefix).Render({{"dialect", Value("postgresql")}});
  EXPECT_NE(out.find("<Dialect>postgresql</Dialect>"), std::string::npos);
  EXPECT_NE(out.find("Use correct syntax for postgresql.\n"), std::string::npos);
}

TEST(PromptTexts, CorrectSqlTemplateNumbersItsPairs) {
  tmpl::JinjaTemplate t(kCorrectSqlTemplate);
  List pairs{Value(Tuple{{Value("SELECT 1"), Value("e1")}}), Value(Tuple{{Value("SELECT 2"), Value("e2")}})};
  std::string out = t.Render({{"zipped_queries_errors", Value(pairs)}});
  EXPECT_NE(out.find("<query index=\"1\">\n          SELECT 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("<error index=\"2\">\n          e2\n"), std::string::npos) << out;
  // With no pairs the sql_context element holds only white space.
  std::string empty = t.Render({{"zipped_queries_errors", Value(List{})}});
  auto b = empty.find("<sql_context>") + 13, e = empty.find("</sql_context>");
  EXPECT_EQ(empty.substr(b, e - b).find_first_not_of(" \n"), std::string::npos);
}

TEST(PromptTexts, PandasSystemTemplateLeavesInstructionsEmpty) {
  std::string out = tmpl::JinjaTemplate(kPandasSystemTemplate).Render({{"save_path", Value("media/x")}});
  EXPECT_NE(out.find("save it in media/x - matplotlib"), std::string::npos);
  // Jinja2 drops the template's final line break, so the text ends at the colon.
  EXPECT_TRUE(out.ends_with("before giving the final answer: ")) << out.substr(out.size() - 40);
}

}  // namespace
}  // namespace orvane::prompts
