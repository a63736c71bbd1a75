// The runner over core values: steps and routing functions are C++
// callables over a StateView, the state is a Map.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/value.h"
#include "graph/runner.h"
#include "graph/state_schema.h"
#include "graph/state_view.h"

namespace orvane::graph {

// A step returns the partial state: only the keys it changes.
using StepFn = std::function<Map(StateView& state)>;
// A routing function returns the outcome text that picks the next step.
using RouterFn = std::function<std::string(const StateView& state)>;

// Merges one partial state into the stored state by the schema's rules.
// `writer` names the step (or "input") in error messages. Throws ValueError
// for an undeclared key, TypeError when an append key gets a non-list or an
// add key a non-integer.
void MergePartial(const StateSchema& schema, Map& state, const Map& partial,
                  const std::string& writer);

struct CoreBackend {
  using Step = StepFn;
  using Router = RouterFn;
  using State = Map;
  using Partial = Map;
  static constexpr bool kConcurrent = true;

  State NewState(const StateSchema&) { return Map(); }
  void MergeInput(const StateSchema& schema, State& state, const Partial& input) {
    MergePartial(schema, state, input, "input");
  }
  Partial CallStep(const Step& step, const StateSchema& schema, State& state, const std::string&) {
    MapStateView view(&state, &schema);
    return step(view);
  }
  std::string CallRouter(const Router& router, const StateSchema& schema, State& state,
                         const std::string&) {
    MapStateView view(&state, &schema);
    return router(view);
  }
  // Two steps of one super-step writing the same replace key is an error.
  void Merge(const StateSchema& schema, State& state,
             std::vector<std::pair<const std::string*, Partial>>& partials);
  // The final state, keys in declared order.
  State Finish(const StateSchema& schema, State&& state);
};

using CoreGraphBuilder = GraphBuilder<CoreBackend>;
using CoreCompiledGraph = CompiledGraph<CoreBackend>;

}  // namespace orvane::graph
