/*
 * Three steps pass their results on through the state: the table list text, the model's pick from
 * it, then the schema text of the picked tables. The second and third each read the key the step
 * before them wrote, so they must run in that order.
 */
#include "flow/table_selection.h"

#include "flow/output_records.h"
#include "flow/step_support.h"
#include "prompts/flow_templates.h"

namespace orvane::flow {

Map TableNamesLookup::Invoke(graph::StateView&) {
  return Map{{"table_names_from_db", Value(tool_.Run())}};
}

tmpl::ChatTemplate RelevantTableNames::MakeTemplate() {
  return tmpl::ChatTemplate({
      {"system", tmpl::TextTemplate(prompts::kSqlPrefix)},
      {"user", tmpl::TextTemplate(prompts::kGetRelevantTableNamesTemplate)},
  });
}

RelevantTableNames::RelevantTableNames(std::shared_ptr<sql::Database> db,
                                       std::shared_ptr<llm::ChatModel> model)
    : dialect_(db->dialect_name()),
      model_(std::move(model), RelevantTablesOutput()),
      template_(MakeTemplate()) {}

std::vector<llm::Message> RelevantTableNames::GeneratePrompt(const graph::StateView& state) const {
  std::string question = state.TextOrEmpty("rewritten_question");
  // user_question is read only when there is no rewritten question, so a rewrite takes precedence.
  if (question.empty()) question = state.At("user_question").AsString("user_question");
  std::string tables = TableListText(state.At("table_names_from_db"));
  auto messages = template_.FormatMessages(Map{{"dialect", Value(dialect_)},
                                               {"user_question", Value(question)},
                                               {"table_names_from_db", Value(tables)}});
  // Index 1 is the user message because MakeTemplate lists system first and user second;
  // reordering the template would put the tail on the wrong message.
  messages[1].content += prompts::kTailGetRelevantTableNamesTemplate;
  return messages;
}

Map RelevantTableNames::Invoke(graph::StateView& state) {
  Map reply = model_.Invoke(GeneratePrompt(state));
  return Map{{"relevant_tables", reply.At("relevant_tables")}};
}

Map RelevantSchemas::Invoke(graph::StateView& state) {
  std::string names;
  const List& tables = state.At("relevant_tables").AsList("relevant_tables");
  // The list ["orders", "items"] becomes "orders,items"; an empty list passes an empty text to the
  // tool.
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i) names += ',';
    names += tables[i].AsString("relevant_tables entries");
  }
  return Map{{"sql_generation_prompt_type", Value("generation")},
             {"schemas_from_relevant_tables", Value(tool_.Run(names))}};
}

}  // namespace orvane::flow
