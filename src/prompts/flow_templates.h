// The fixed prompt texts of the query flow's steps. Their wording is part
// of the system's behaviour (the model sees these texts byte for byte,
// misspellings and stray characters included), so edit none of them.
// Syntax of each:
//   kSqlPrefix, kGetRelevantTableNamesTemplate, kRewriteQuestionTemplate:
//     brace placeholders (template/brace_template.h);
//   kTailGetRelevantTableNamesTemplate: never rendered, appended as it is
//     (its braces are a literal JSON example);
//   kCorrectSqlTemplate, kPandasSystemTemplate, kPandasHumanTemplate:
//     Jinja2 syntax (template/jinja_template.h).
#pragma once

#include <string_view>
#include <utility>

namespace orvane::prompts {

extern const std::string_view kSqlPrefix;  // SQL_PREFIX
extern const std::string_view kGetRelevantTableNamesTemplate;  // GET_RELEVANT_TABLE_NAMES_TEMPLATE
extern const std::string_view kTailGetRelevantTableNamesTemplate;  // TAIL_GET_RELEVANT_TABLE_NAMES_TEMPLATE
extern const std::string_view kRewriteQuestionTemplate;  // REWRITE_QUESTION_TEMPLATE
extern const std::string_view kCorrectSqlTemplate;  // CORRECT_SQL_TEMPLATE
extern const std::string_view kPandasSystemTemplate;  // PANDAS_SYSTEM_TEMPLATE
extern const std::string_view kPandasHumanTemplate;  // PANDAS_HUMAN_TEMPLATE

// Every constant above under its module-level name, in declaration order.
struct NamedText {
  std::string_view name;
  std::string_view text;
};
extern const NamedText kFlowTemplates[7];

}  // namespace orvane::prompts
