// The two steps after SQL generation: the check that puts the checker's
// query in the newest query's place, and the execution that records rows,
// "None" for no rows, or the database's error text.
#pragma once

#include <memory>

#include "common/value.h"
#include "graph/state_view.h"
#include "llm/chat_model.h"
#include "sql/tools.h"

namespace orvane::flow {

class SQLSyntaxChecker {
 public:
  SQLSyntaxChecker(std::shared_ptr<sql::Database> db, std::shared_ptr<llm::ChatModel> model)
      : tool_(std::move(db), std::move(model)) {}
  // Replaces the last entry of generated_sql_query in place (the list keeps
  // its length, so queries and results stay paired) and returns nothing.
  // Does nothing after a generation whose reply could not be used.
  Map Invoke(graph::StateView& state);

 private:
  sql::QueryCheckerTool tool_;
};

class SQLExecution {
 public:
  explicit SQLExecution(std::shared_ptr<sql::Database> db) : db_(std::move(db)) {}
  // Runs the newest query. Rows: sql_execution_result = [text],
  // execution_success = true, pandas_generation_prompt_type = "generation".
  // No rows: ["None"] and false. A DatabaseError: [its message] and false.
  // After a generation whose reply could not be used: [that problem] and
  // false, without running anything.
  Map Invoke(graph::StateView& state);

 private:
  std::shared_ptr<sql::Database> db_;
};

}  // namespace orvane::flow
