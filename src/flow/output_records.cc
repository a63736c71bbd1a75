/*
 * Supplies the record descriptions that tell a structured model which fields to return. The field
 * names are also the keys the steps read from the reply, such as "sql_query" in
 * SQLGeneration::Invoke, so a rename has to be made in both places. Each function builds its
 * record on the first call and never deletes it, which keeps returned references valid even during
 * static destruction.
 */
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

const llm::RecordType& PythonCodeInput() {
  static const auto* r = new llm::RecordType(
      "PythonCodeInput", {{"code", FieldType::kText, "Python code to be executed", std::nullopt}});
  return *r;
}

const llm::RecordType& GenerationOutput() {
  // image_path is the one field here with a default, the empty text; the remaining fields pass
  // std::nullopt.
  static const auto* r = new llm::RecordType(
      "GenerationOutput",
      {{"image_path", FieldType::kOptionalText, "image path generated if exists in context", Value("")},
       {"final_response", FieldType::kText, "final response", std::nullopt}});
  return *r;
}

}  // namespace orvane::flow
