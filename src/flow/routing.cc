/*
 * Decides where the flow goes after a step succeeds or fails, and how often it tries again. The
 * handlers return state updates, and the matching conditions then read the updated state, so
 * handler and router may see different counts for the same failure. The strings the conditions
 * return are the labels used in the branch mappings. Nothing is kept between calls; the counters,
 * limits and flags all live in the state.
 */
#include "flow/routing.h"

namespace orvane::flow {
namespace {

// The key is passed to AsInt as well, so a type error can name the value at fault.
std::int64_t Int(const graph::StateView& state, const char* key) {
  return state.At(key).AsInt(key);
}

}  // namespace

Map InitialisationValues() {
  return Map{
      {"iteration_count", Value(0)},
      {"max_iterations", Value(kMaxIterations)},
      {"rewrite_count", Value(0)},
      {"rewritten_question", Value("")},
      {"generated_sql_query", Value(List{})},
      {"execution_error", Value(List{})},
      {"sql_execution_result", Value(List{})},
      {"pandas_generation_prompt_type", Value("generation")},
      {"max_iterations_pandas", Value(kMaxIterationsPandas)},
      {"sql_failed", Value(false)},
  };
}

void Initialise(Map& inputs) {
  for (auto& [key, value] : InitialisationValues()) inputs.Set(key, value);
}

std::string SqlExecutionCondition(const graph::StateView& state) {
  return state.At("execution_success").Truthy() ? "pandas_generation" : "sql_execution_error";
}

std::string PandasExecutionCondition(const graph::StateView& state) {
  return state.At("python_execution_success").Truthy() ? "final_response"
                                                       : "pandas_execution_error";
}

std::string SqlSyntaxCondition(const graph::StateView& state) {
  return state.At("is_valid_syntax").Truthy() ? "sql_execute" : "sql_syntax_error";
}

std::string PandasCodeCondition(const graph::StateView& state) {
  return state.At("use_pandas_ai_flag").Truthy() ? "use_pandas" : "generate_response";
}

Map HandleSqlError(const graph::StateView& state) {
  auto ic = Int(state, "iteration_count");
  auto rc = Int(state, "rewrite_count");
  auto max = Int(state, "max_iterations");
  // The 1 is a step, not a total: the loop depends on the state merge adding it to the stored
  // count, since a plain replacement would stay at 1 and never reach the limit. With the limit at
  // 5 and a stored 4, this branch still applies, but the router then reads 5 and chooses the
  // rewrite.
  if (ic < max && rc == 0)
    return Map{{"iteration_count", Value(1)}, {"sql_generation_prompt_type", Value("correction")}};
  // Both remaining branches lead to the answer step, which must see that
  // every attempt failed: the failure message becomes the newest result,
  // and the flag tells the host.
  if (ic == max && rc == 0)
    return Map{{"rewrite_count", Value(1)},
               {"sql_execution_result", Value(List{Value(kSqlFailureMessage)})},
               {"sql_failed", Value(true)}};
  return Map{{"sql_execution_result", Value(List{Value(kSqlFailureMessage)})},
             {"iteration_count", Value(0)},
             {"sql_failed", Value(true)}};
}

std::string SqlErrorHandlerCondition(const graph::StateView& state) {
  auto ic = Int(state, "iteration_count");
  auto rc = Int(state, "rewrite_count");
  auto max = Int(state, "max_iterations");
  // These tests run on the state after HandleSqlError's update. With rewrite_count 0 and a limit
  // of 5, counts 1 to 4 regenerate the query and 5 rewrites the question; a nonzero rewrite_count
  // ends the loop.
  if (ic < max && rc == 0) return "regenerate_sql_query";
  if (ic == max && rc == 0) return "rewrite_query";
  return "terminal_failure_response";
}

Map HandlePandasError(const graph::StateView& state) {
  auto pc = Int(state, "iteration_count_pandas");
  auto pmax = Int(state, "max_iterations_pandas");
  // As in the SQL handler, the 1 is meant to be added to the stored count. The "correction" type
  // makes the generator show the model its failing code and error.
  if (pc < pmax)
    return Map{{"iteration_count_pandas", Value(1)},
               {"pandas_generation_prompt_type", Value("correction")}};
  return Map{{"python_executed_output", Value(kPythonFailureMessage)},
             {"iteration_count_pandas", Value(0)}};
}

std::string PandasErrorHandlerCondition(const graph::StateView& state) {
  // With a limit of 3, stored counts 1 and 2 go back to the generator and 3 goes to the answer
  // step.
  return Int(state, "iteration_count_pandas") < Int(state, "max_iterations_pandas")
             ? "regenerate_pandas_code"
             : "terminal_failure_response";
}

}  // namespace orvane::flow
