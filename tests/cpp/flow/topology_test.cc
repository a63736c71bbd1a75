#include "flow/query_flow_topology.h"

#include <gtest/gtest.h>

#include <deque>

#include "flow/sql_state.h"

namespace orvane::flow {
namespace {

using graph::StateView;
using graph::StepFn;

// Scripted steps: SQL and analysis runs succeed or fail as the script says.
struct Script {
  std::deque<bool> sql, pandas;
  int answers = 0;
};

std::map<std::string, StepFn> ScriptedSteps(Script& script) {
  std::map<std::string, StepFn> steps;
  for (const char* name : kQueryFlowSteps) steps[name] = [](StateView&) { return Map{}; };
  steps["init_node"] = [](StateView&) { return InitialisationValues(); };
  steps["relevant_schemas_node"] = [](StateView&) {
    return Map{{"sql_generation_prompt_type", Value("generation")}};
  };
  steps["sql_generation_node"] = [](StateView&) {
    return Map{{"generated_sql_query", Value(List{Value("SELECT 1")})}};
  };
  steps["sql_execution_node"] = [&script](StateView&) {
    bool ok = script.sql.front();
    script.sql.pop_front();
    return Map{{"execution_success", Value(ok)},
               {"sql_execution_result", Value(List{Value(ok ? "[(1,)]" : "error")})}};
  };
  steps["pandas_executor_node"] = [&script](StateView&) {
    bool ok = script.pandas.front();
    script.pandas.pop_front();
    return Map{{"python_execution_success", Value(ok)}};
  };
  steps["final_response_generation_node"] = [&script](StateView&) {
    ++script.answers;
    return Map{{"final_response", Value("answer " + std::to_string(script.answers))}};
  };
  steps["sql_error_handler_node"] = &HandleSqlError;
  steps["pandas_error_handler_node"] = &HandlePandasError;
  return steps;
}

struct FlowRun {
  Map state;
  graph::RunTrace trace;
};

FlowRun RunScript(Script& script) {
  graph::CoreGraphBuilder builder(SqlStateSchema());
  WireQueryFlow<graph::CoreBackend>(builder, ScriptedSteps(script),
                                    [](const graph::RouterFn& r, const std::string&) { return r; });
  graph::CoreBackend backend;
  FlowRun run;
  run.state = builder.Compile().Invoke(backend, Map{{"user_question", Value("q")}},
                                       graph::RunConfig{}, &run.trace);
  return run;
}

TEST(QueryFlowTopology, SuperStepCountsOfEachRoad) {
  struct Case {
    const char* road;
    std::deque<bool> sql, pandas;
    std::size_t super_steps;
    int answers;
  };
  const Case cases[] = {
      {"straight", {true}, {true}, 10, 1},
      {"one corrected SQL failure", {false, true}, {true}, 14, 1},
      {"rewrite then success", {false, false, false, false, false, true}, {true}, 33, 1},
      {"every SQL attempt fails", {false, false, false, false, false, false}, {}, 32, 1},
      {"one corrected analysis failure", {true}, {false, true}, 13, 2},
      {"every analysis run fails", {true}, {false, false, false}, 17, 4},
  };
  for (const auto& c : cases) {
    Script script{c.sql, c.pandas};
    FlowRun run = RunScript(script);
    EXPECT_EQ(run.trace.size(), c.super_steps) << c.road;
    EXPECT_EQ(script.answers, c.answers) << c.road;
    EXPECT_TRUE(script.sql.empty() && script.pandas.empty()) << c.road;
  }
}

TEST(QueryFlowTopology, EverySqlFailureSpendsCorrectionsAndTheRewrite) {
  Script script{{false, false, false, false, false, false}, {}};
  FlowRun run = RunScript(script);
  EXPECT_EQ(run.state.At("iteration_count"), Value(5));
  EXPECT_EQ(run.state.At("rewrite_count"), Value(1));
  const List& results = run.state.At("sql_execution_result").AsList();
  // Six executions; the sixth failure spends the rewrite and goes to the
  // answer, which sees the failure message as the newest result.
  ASSERT_EQ(results.size(), 7u);
  EXPECT_EQ(results[5], Value("error"));
  EXPECT_EQ(results.back(), Value(kSqlFailureMessage));
  EXPECT_EQ(run.state.At("sql_failed"), Value(true));
  EXPECT_EQ(run.state.At("generated_sql_query").AsList().size(), 6u);
  EXPECT_EQ(run.state.At("execution_error"), Value(List{}));
  // The rewrite road goes back through the table steps.
  const auto& rewrite_road = run.trace[24];
  EXPECT_EQ(rewrite_road, (std::vector<std::string>{"rewrite_query_node"}));
}

TEST(QueryFlowTopology, AnswerRunsBesideTheAnalysisHandler) {
  Script script{{true}, {false, true}};
  FlowRun run = RunScript(script);
  EXPECT_EQ(run.trace[9],
            (std::vector<std::string>{"final_response_generation_node", "pandas_error_handler_node"}));
  EXPECT_EQ(run.state.At("final_response"), Value("answer 2"));
  EXPECT_EQ(run.state.At("iteration_count_pandas"), Value(1));
}

}  // namespace
}  // namespace orvane::flow
