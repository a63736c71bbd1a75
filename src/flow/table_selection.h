// The steps that narrow the database down to what a question needs: list
// the tables, have the model pick the relevant ones, fetch their schemas.
// Each Invoke returns the partial state; none catches an error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/value.h"
#include "graph/state_view.h"
#include "llm/chat_model.h"
#include "sql/tools.h"
#include "template/chat_template.h"

namespace orvane::flow {

class TableNamesLookup {
 public:
  explicit TableNamesLookup(std::shared_ptr<sql::Database> db) : tool_(std::move(db)) {}
  // table_names_from_db = the table list tool's text; reads nothing.
  Map Invoke(graph::StateView& state);
  sql::TableListTool& tool() { return tool_; }

 private:
  sql::TableListTool tool_;
};

class RelevantTableNames {
 public:
  RelevantTableNames(std::shared_ptr<sql::Database> db, std::shared_ptr<llm::ChatModel> model);
  // System SQL_PREFIX and user GET_RELEVANT_TABLE_NAMES_TEMPLATE, rendered
  // with the dialect, the question (the rewritten one when non-empty) and
  // the table list; the tail is appended to the user message afterwards,
  // so its braces reach the model as they are.
  std::vector<llm::Message> GeneratePrompt(const graph::StateView& state) const;
  // relevant_tables = the model's list.
  Map Invoke(graph::StateView& state);

  const std::string& dialect() const { return dialect_; }
  static tmpl::ChatTemplate MakeTemplate();

 private:
  std::string dialect_;
  llm::StructuredChatModel model_;
  tmpl::ChatTemplate template_;
};

class RelevantSchemas {
 public:
  explicit RelevantSchemas(std::shared_ptr<sql::Database> db) : tool_(std::move(db)) {}
  // sql_generation_prompt_type = "generation", then
  // schemas_from_relevant_tables = the schema text of relevant_tables
  // joined with ",".
  Map Invoke(graph::StateView& state);

 private:
  sql::SchemaInfoTool tool_;
};

}  // namespace orvane::flow
