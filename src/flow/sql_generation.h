// The step that has the model write one SQL query: a first query from the
// question and the relevant schemas ("generation"), or a corrected one from
// every query tried so far beside its outcome ("correction").
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "common/value.h"
#include "graph/state_view.h"
#include "llm/chat_model.h"
#include "sql/database.h"
#include "template/chat_template.h"

namespace orvane::flow {

// The generation mode's own system text (not SQL_PREFIX); its runs of
// blanks and its ending are part of it.
extern const std::string_view kSqlGenerationSystemText;
extern const std::string_view kSqlGenerationUserText;

class SQLGeneration {
 public:
  SQLGeneration(std::shared_ptr<sql::Database> db, std::shared_ptr<llm::ChatModel> model);

  // The messages of the mode in sql_generation_prompt_type, rendered with
  // the dialect and every state key (and, for a correction, the pairs of
  // query and outcome in zipped_queries_errors). ValueError
  // "Messages not generated correctly." for any other mode.
  std::vector<llm::Message> GenerateMessages(const graph::StateView& state) const;
  // generated_sql_query = [the model's query]; logs the time it took.
  Map Invoke(graph::StateView& state);

  const std::string& dialect() const { return dialect_; }
  static tmpl::ChatTemplate MakeGenerateTemplate();
  static tmpl::ChatTemplate MakeCorrectTemplate();

 private:
  std::string dialect_;
  llm::StructuredChatModel model_;
  tmpl::ChatTemplate generate_template_;
  tmpl::ChatTemplate correct_template_;
};

}  // namespace orvane::flow
