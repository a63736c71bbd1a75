#include "flow/output_records.h"

namespace orvane::flow {

using llm::FieldType;

const llm::RecordType& RelevantTablesOutput() {
  static const auto* r = new llm::RecordType(
      "RelevantTablesOutput",
      {{"relevant_tables", FieldType::kTextList, "List of relevant table names", std::nullopt}});
  return *r;
}

const llm::RecordType& RewriteQueryOutput() {
  static const auto* r = new llm::RecordType(
      "RewriteQueryOutput",
      {{"rewritten_question", FieldType::kText, "Rewritten question", std::nullopt}});
  return *r;
}

const llm::RecordType& SQLQueryInput() {
  static const auto* r = new llm::RecordType(
      "SQLQueryInput",
      {{"sql_query", FieldType::kText, "SQL query string to be executed", std::nullopt}});
  return *r;
}

}  // namespace orvane::flow
