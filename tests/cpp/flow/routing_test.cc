#include "flow/routing.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "flow/sql_state.h"
#include "graph/state_view.h"

namespace orvane::flow {
namespace {

struct View {
  explicit View(Map m) : values(std::move(m)), view(&values, &SqlStateSchema()) {}
  Map values;
  graph::MapStateView view;
};

TEST(Routing, SqlErrorHandlerWalksCorrectionsThenRewriteThenGivesUp) {
  struct Case {
    int ic, rc;
    Map partial;
    const char* outcome_after;
  };
  const Case cases[] = {
      {0, 0, Map{{"iteration_count", Value(1)}, {"sql_generation_prompt_type", Value("correction")}},
       "regenerate_sql_query"},
      {4, 0, Map{{"iteration_count", Value(1)}, {"sql_generation_prompt_type", Value("correction")}},
       "rewrite_query"},
      // Every road to the answer step after failures writes the failure
      // message as the newest result and raises the flag.
      {5, 0,
       Map{{"rewrite_count", Value(1)},
           {"sql_execution_result", Value(List{Value(kSqlFailureMessage)})},
           {"sql_failed", Value(true)}},
       "terminal_failure_response"},
      {5, 1,
       Map{{"sql_execution_result", Value(List{Value(kSqlFailureMessage)})},
           {"iteration_count", Value(0)},
           {"sql_failed", Value(true)}},
       "terminal_failure_response"},
      {6, 0,
       Map{{"sql_execution_result", Value(List{Value(kSqlFailureMessage)})},
           {"iteration_count", Value(0)},
           {"sql_failed", Value(true)}},
       "terminal_failure_response"},
  };
  for (const auto& c : cases) {
    View s(Map{{"iteration_count", Value(c.ic)}, {"rewrite_count", Value(c.rc)},
               {"max_iterations", Value(5)}});
    Map partial = HandleSqlError(s.view);
    EXPECT_EQ(partial, c.partial) << "ic=" << c.ic << " rc=" << c.rc;
    // The routing runs on the merged state.
    if (auto* inc = partial.Find("iteration_count"))
      s.values.Set("iteration_count", Value(c.ic + inc->AsInt()));
    if (auto* rc = partial.Find("rewrite_count")) s.values.Set("rewrite_count", *rc);
    EXPECT_EQ(SqlErrorHandlerCondition(s.view), c.outcome_after) << "ic=" << c.ic;
  }
}

TEST(Routing, PandasHandlerStopsAtItsLimit) {
  for (int limit : {0, 1, 3}) {
    for (int pc = 0; pc <= limit; ++pc) {
      View s(Map{{"iteration_count_pandas", Value(pc)}, {"max_iterations_pandas", Value(limit)}});
      Map partial = HandlePandasError(s.view);
      if (pc < limit) {
        EXPECT_EQ(partial.At("iteration_count_pandas"), Value(1));
        EXPECT_EQ(partial.At("pandas_generation_prompt_type"), Value("correction"));
      } else {
        EXPECT_EQ(partial.At("python_executed_output"), Value(kPythonFailureMessage));
        EXPECT_EQ(partial.At("iteration_count_pandas"), Value(0));
      }
      s.values.Set("iteration_count_pandas", Value(pc + partial.At("iteration_count_pandas").AsInt()));
      EXPECT_EQ(PandasErrorHandlerCondition(s.view),
                pc + 1 < limit ? "regenerate_pandas_code" : "terminal_failure_response")
          << "limit=" << limit << " pc=" << pc;
    }
  }
}

TEST(Routing, BooleanConditionsAndMissingKeys) {
  View ok(Map{{"execution_success", Value(true)}, {"python_execution_success", Value(false)}});
  EXPECT_EQ(SqlExecutionCondition(ok.view), "pandas_generation");
  EXPECT_EQ(PandasExecutionCondition(ok.view), "pandas_execution_error");
  View failed(Map{{"execution_success", Value(false)},
                  {"sql_execution_result", Value(List{Value("[(1,)]")})}});
  EXPECT_EQ(SqlExecutionCondition(failed.view), "sql_execution_error");
  // is_valid_syntax is not a key of the flow state.
  try {
    SqlSyntaxCondition(ok.view);
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "is_valid_syntax");
  }
  View text_counter(Map{{"iteration_count", Value("1")}, {"rewrite_count", Value(0)},
                        {"max_iterations", Value(5)}});
  EXPECT_THROW(HandleSqlError(text_counter.view), TypeError);
}

TEST(Routing, InitialisationKeepsCallerKeysAndResetsItsOwn) {
  Map inputs{{"user_question", Value("q")}, {"max_iterations", Value(9)},
             {"rewritten_question", Value("old")}};
  Initialise(inputs);
  EXPECT_EQ(inputs.At("user_question"), Value("q"));
  EXPECT_EQ(inputs.At("max_iterations"), Value(kMaxIterations));
  EXPECT_EQ(inputs.At("rewritten_question"), Value(""));
  EXPECT_EQ(inputs.At("max_iterations_pandas"), Value(kMaxIterationsPandas));
  EXPECT_EQ(inputs.At("pandas_generation_prompt_type"), Value("generation"));
  EXPECT_EQ(inputs.At("sql_failed"), Value(false));
}

}  // namespace
}  // namespace orvane::flow
