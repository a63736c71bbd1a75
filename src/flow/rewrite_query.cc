/*
 * Has the model reword the user's question with the database schemas in view, after the SQL
 * correction loop has used up its attempts. GeneratePrompt gathers table names, narrows them if a
 * shortlist exists, and fetches their schema text; Invoke stores the reply for later steps, such
 * as the analysis prompt.
 */
#include "flow/rewrite_query.h"

#include "flow/output_records.h"
#include "flow/step_support.h"
#include "prompts/flow_templates.h"
#include "shortlist/shortlist.h"
#include "sql/tools.h"

namespace orvane::flow {

tmpl::ChatTemplate RewriteQuery::MakeTemplate() {
  return tmpl::ChatTemplate({{"system", tmpl::TextTemplate(prompts::kRewriteQuestionTemplate)}});
}

RewriteQuery::RewriteQuery(std::shared_ptr<sql::Database> db, std::shared_ptr<llm::ChatModel> model)
    : model_(std::move(model), RewriteQueryOutput()), tool_(std::move(db)), template_(MakeTemplate()) {}

std::vector<llm::Message> RewriteQuery::GeneratePrompt(const graph::StateView& state) {
  std::string names = TableListText(state.At("table_names_from_db"));
  // A schema too large to show whole: the shortlist's tables only.
  const Value& question = state.At("user_question");
  // A question that is not a string skips the shortlist and keeps the full table list.
  if (question.is_string()) {
    if (auto shortlisted = shortlist::ShortlistFor(tool_.db(), question.AsString("user_question"),
                                                   sql::SplitTableNames(names))) {
      names.clear();
      // Joins with commas and no leading one: orders and items become "orders,items", replacing
      // the full list.
      for (const auto& n : *shortlisted) names += (names.empty() ? "" : ",") + n;
    }
  }
  std::string schemas = tool_.Run(names);
  return template_.FormatMessages(Map{{"user_question", state.At("user_question")},
                                      {"schemas_from_all_tables", Value(schemas)}});
}

Map RewriteQuery::Invoke(graph::StateView& state) {
  // No ReplyError is caught, so an unusable reply ends this step with the exception.
  Map reply = model_.Invoke(GeneratePrompt(state));
  return Map{{"rewritten_question", reply.At("rewritten_question")}};
}

}  // namespace orvane::flow
