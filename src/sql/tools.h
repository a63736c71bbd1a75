// The three tools the query flow uses over a database handle. Each holds a
// shared reference to its handle; all are thread-safe as the handle is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "llm/chat_model.h"
#include "llm/tokenizer.h"
#include "sql/database.h"

namespace orvane::sql {

class TableListTool {
 public:
  explicit TableListTool(std::shared_ptr<Database> db) : db_(std::move(db)) {}
  // The usable tables and views, sorted, joined by ", ".
  std::string Run();
  const std::shared_ptr<Database>& db() const { return db_; }

 private:
  std::shared_ptr<Database> db_;
};

class SchemaInfoTool {
 public:
  explicit SchemaInfoTool(std::shared_ptr<Database> db) : db_(std::move(db)) {}
  // table_names: names separated by "," with or without blanks. Returns per
  // table a CREATE TABLE text (columns with types, primary and foreign
  // keys) and sample rows, within the handle's schema_token_budget (see
  // settings.h); names the database does not hold give the error text
  // "Error: table_names {'a', 'b'} not found in database".
  std::string Run(const std::string& table_names);
  const std::shared_ptr<Database>& db() const { return db_; }

 private:
  std::string Describe(const std::vector<std::string>& resolved, internal::SampleConnections* early);
  std::shared_ptr<Database> db_;
};

class QueryCheckerTool {
 public:
  QueryCheckerTool(std::shared_ptr<Database> db, std::shared_ptr<llm::ChatModel> llm)
      : db_(std::move(db)), llm_(std::move(llm)) {}
  // Strips code fences and <sql_query> tags, has the database compile the
  // statement, and returns it when accepted (no model call). When the
  // database rejects it, asks the chat model for a correction, showing it
  // the database's message, and returns the model's query (stripped the
  // same way). Errors of the chat model propagate.
  std::string Run(const std::string& query);
  const std::shared_ptr<Database>& db() const { return db_; }

 private:
  std::shared_ptr<Database> db_;
  std::shared_ptr<llm::ChatModel> llm_;
};

// "a,b" and "a, b" -> {"a", "b"} (blanks and empty names dropped).
std::vector<std::string> SplitTableNames(const std::string& text);

// What a model wraps around SQL removed: code fences (```sql ... ```),
// <sql_query>...</sql_query> tags, surrounding blanks.
std::string StripSqlWrapping(const std::string& text);

// The schema text of catalogue entries and their sample rows.
std::string SchemaText(const std::vector<TableInfo>& tables,
                       const std::map<std::string, ResultSet>* samples, int sample_rows,
                       int value_max_chars);
// One line per table, within budget_tokens.
std::string CompactSchemaText(const std::vector<TableInfo>& tables, int budget_tokens);
// Tokens of a text by the tokenizer in use (four bytes per token without one).
inline std::size_t EstimateTokens(std::string_view text) { return llm::CountTokens(text); }

}  // namespace orvane::sql
