/*
 * Fixes which keys the query flow may store and how a later write combines with the value already
 * there. MergePartial looks up the rule for each key a step returns: kReplace overwrites, kAppend
 * extends a list and kAdd sums integers. A step therefore returns only its new entries or its
 * increment for the last two, not the whole list or the total.
 */
#include "flow/sql_state.h"

namespace orvane::flow {

const graph::StateSchema& SqlStateSchema() {
  using graph::MergeRule;
  // Built on the first call and never deleted, so the returned reference stays valid even while
  // other static objects are destroyed at exit.
  static const graph::StateSchema* schema = new graph::StateSchema({
      {"user_question", MergeRule::kReplace},
      {"follow_up_question", MergeRule::kAppend},
      {"schemas_from_relevant_tables", MergeRule::kReplace},
      {"table_names_from_db", MergeRule::kReplace},
      {"relevant_tables", MergeRule::kReplace},
      {"generated_sql_query", MergeRule::kAppend},
      {"sql_generation_prompt_type", MergeRule::kReplace},
      {"execution_success", MergeRule::kReplace},
      {"execution_error", MergeRule::kAppend},
      {"sql_execution_result", MergeRule::kAppend},
      {"pandas_code", MergeRule::kReplace},
      {"use_pandas_ai_flag", MergeRule::kReplace},
      {"image_path", MergeRule::kReplace},
      {"python_executed_output", MergeRule::kReplace},
      {"save_path", MergeRule::kReplace},
      {"final_response", MergeRule::kReplace},
      {"iteration_count", MergeRule::kAdd},
      {"iteration_count_pandas", MergeRule::kAdd},
      {"rewrite_count", MergeRule::kReplace},
      {"rewritten_question", MergeRule::kReplace},
      {"max_iterations", MergeRule::kReplace},
      {"max_iterations_pandas", MergeRule::kReplace},
      {"python_execution_success", MergeRule::kReplace},
      {"python_error_message", MergeRule::kReplace},
      {"pandas_generation_prompt_type", MergeRule::kReplace},
      {"sql_failed", MergeRule::kReplace},
      {"reply_error", MergeRule::kReplace},
  });
  return *schema;
}

}  // namespace orvane::flow
