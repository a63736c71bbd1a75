// The step that has the model restate the user's question against the
// schemas of every table.
#pragma once

#include <memory>
#include <vector>

#include "common/value.h"
#include "graph/state_view.h"
#include "llm/chat_model.h"
#include "sql/tools.h"
#include "template/chat_template.h"

namespace orvane::flow {

class RewriteQuery {
 public:
  RewriteQuery(std::shared_ptr<sql::Database> db, std::shared_ptr<llm::ChatModel> model);
  // One system message from REWRITE_QUESTION_TEMPLATE with the user's own
  // question (never an earlier rewrite) and the schema text of every table
  // in table_names_from_db.
  std::vector<llm::Message> GeneratePrompt(const graph::StateView& state);
  // rewritten_question = the model's text.
  Map Invoke(graph::StateView& state);
  static tmpl::ChatTemplate MakeTemplate();

 private:
  llm::StructuredChatModel model_;
  sql::SchemaInfoTool tool_;
  tmpl::ChatTemplate template_;
};

}  // namespace orvane::flow
