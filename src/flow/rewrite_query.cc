#include "flow/rewrite_query.h"

#include "flow/output_records.h"
#include "flow/step_support.h"
#include "prompts/flow_templates.h"

namespace orvane::flow {

tmpl::ChatTemplate RewriteQuery::MakeTemplate() {
  return tmpl::ChatTemplate({{"system", tmpl::TextTemplate(prompts::kRewriteQuestionTemplate)}});
}

RewriteQuery::RewriteQuery(std::shared_ptr<sql::Database> db, std::shared_ptr<llm::ChatModel> model)
    : model_(std::move(model), RewriteQueryOutput()), tool_(std::move(db)), template_(MakeTemplate()) {}

std::vector<llm::Message> RewriteQuery::GeneratePrompt(const graph::StateView& state) {
  std::string schemas = tool_.Run(TableListText(state.At("table_names_from_db")));
  return template_.FormatMessages(Map{{"user_question", state.At("user_question")},
                                      {"schemas_from_all_tables", Value(schemas)}});
}

Map RewriteQuery::Invoke(graph::StateView& state) {
  Map reply = model_.Invoke(GeneratePrompt(state));
  return Map{{"rewritten_question", reply.At("rewritten_question")}};
}

}  // namespace orvane::flow
