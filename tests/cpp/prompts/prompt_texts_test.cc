#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "prompts/answer_preamble.h"
#include "prompts/flow_templates.h"
#include "template/jinja_template.h"
#include "template/text_template.h"

namespace orvane::prompts {
namespace {

// tests/support/prompt_texts.json holds each text as the model must see it.
TEST(PromptTexts, AreExactlyTheWrittenOnes) {
  const char* src = std::getenv("ORVANE_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "ORVANE_SOURCE_DIR not set";
  std::ifstream in(std::string(src) + "/tests/support/prompt_texts.json");
  ASSERT_TRUE(in) << "cannot read prompt_texts.json";
  auto expected = nlohmann::json::parse(in);
  std::vector<std::pair<std::string, std::string_view>> texts;
  for (const auto& t : kFlowTemplates) texts.emplace_back(t.name, t.text);
  texts.emplace_back("final_node_prompt", kFinalNodePrompt);
  ASSERT_EQ(expected.size(), texts.size());
  for (const auto& [name, text] : texts) EXPECT_EQ(text, expected.at(std::string(name)).get<std::string>()) << name;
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
