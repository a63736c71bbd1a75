/*
 * Checks the newest SQL query and then runs it, turning database failures into results the
 * correction prompt can show. Both steps first look for a reply problem left by SQL generation.
 */
#include "flow/sql_check_execution.h"

#include "flow/step_support.h"
#include "sql/errors.h"

namespace orvane::flow {

Map SQLSyntaxChecker::Invoke(graph::StateView& state) {
  if (!ReplyProblem(state).empty()) return Map{};
  const std::string& query = LastEntry(state, "generated_sql_query").AsString("generated_sql_query entries");
  std::string checked = tool_.Run(query);
  state.ReplaceLastListItem("generated_sql_query", Value(std::move(checked)));
  return Map{};
}

Map SQLExecution::Invoke(graph::StateView& state) {
  // Generation stores an empty query along with the problem, so running it would hide the real
  // cause behind a database error.
  if (std::string problem = ReplyProblem(state); !problem.empty())
    return Map{{"sql_execution_result", Value(List{Value(std::move(problem))})},
               {"execution_success", Value(false)}};
  std::string query = LastEntry(state, "generated_sql_query").AsString("generated_sql_query entries");
  std::string result;
  try {
    result = db_->Run(query, "all", false);
  } catch (const sql::DatabaseError& e) {
    return Map{{"sql_execution_result", Value(List{Value(e.what())})},
               {"execution_success", Value(false)}};
  }
  // An empty result counts as a failure, so it enters the same correction loop, with "None" as the
  // feedback.
  if (result.empty())
    return Map{{"sql_execution_result", Value(List{Value("None")})}, {"execution_success", Value(false)}};
  // Resetting the prompt type makes new rows start with fresh analysis code, not a correction of
  // older code.
  return Map{{"sql_execution_result", Value(List{Value(std::move(result))})},
             {"execution_success", Value(true)},
             {"pandas_generation_prompt_type", Value("generation")}};
}

}  // namespace orvane::flow
