// The flow's retry policy: the first step's initial values, the routing
// functions the runner calls after a step, and the two error handlers that
// count failures and switch generation to its correction prompts.
//
// All read the state by key; a key the state lacks throws KeyError naming
// it, a counter or limit that is not an integer throws TypeError.
#pragma once

#include <string>

#include "common/value.h"
#include "graph/state_view.h"

namespace orvane::flow {

// Limits of the correction loops. The SQL loop's limit is fixed by the
// flow; the analysis-code loop allows this many runs per question.
inline constexpr int kMaxIterations = 5;
inline constexpr int kMaxIterationsPandas = 3;

inline constexpr const char* kSqlFailureMessage = "SQL generation failed after max iterations";
inline constexpr const char* kPythonFailureMessage =
    "Python generation failed after max iterations";

// The keys the first step sets, in order: counters at 0, the SQL limit,
// the rewrite marker, empty lists, the first analysis prompt type, the
// analysis limit and sql_failed = false.
Map InitialisationValues();
// Sets InitialisationValues() into `inputs` (replacing what it held under
// those keys) and keeps every other key: what the first step hands back
// when called on a plain map.
void Initialise(Map& inputs);

std::string SqlExecutionCondition(const graph::StateView& state);
std::string PandasExecutionCondition(const graph::StateView& state);
std::string SqlSyntaxCondition(const graph::StateView& state);
std::string PandasCodeCondition(const graph::StateView& state);

Map HandleSqlError(const graph::StateView& state);
std::string SqlErrorHandlerCondition(const graph::StateView& state);
Map HandlePandasError(const graph::StateView& state);
std::string PandasErrorHandlerCondition(const graph::StateView& state);

}  // namespace orvane::flow
