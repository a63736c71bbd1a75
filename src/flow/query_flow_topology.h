// The query flow's graph: its 13 steps in the order they are added, the
// plain edges and the conditional edges with their routing functions.
// WireQueryFlow adds them to any graph builder, so the assembled flow and a
// test or benchmark with scripted steps share one topology.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "flow/routing.h"
#include "graph/core_backend.h"
#include "graph/runner.h"

namespace orvane::flow {

inline constexpr std::array<const char*, 13> kQueryFlowSteps = {
    "init_node",
    "table_names_lookup_node",
    "relevant_table_names_node",
    "relevant_schemas_node",
    "sql_generation_node",
    "rewrite_query_node",
    "sql_syntax_checker_node",
    "sql_execution_node",
    "pandas_generator_node",
    "pandas_executor_node",
    "final_response_generation_node",
    "pandas_error_handler_node",
    "sql_error_handler_node",
};

struct PlainEdge {
  const char* from;
  const char* to;
};

inline constexpr std::array<PlainEdge, 10> kQueryFlowEdges = {{
    {"init_node", "table_names_lookup_node"},
    {"table_names_lookup_node", "relevant_table_names_node"},
    {"relevant_table_names_node", "relevant_schemas_node"},
    {"relevant_schemas_node", "sql_generation_node"},
    {"rewrite_query_node", "relevant_table_names_node"},
    {"sql_generation_node", "sql_syntax_checker_node"},
    {"sql_syntax_checker_node", "sql_execution_node"},
    {"pandas_generator_node", "pandas_executor_node"},
    {"final_response_generation_node", graph::kEnd},
    {"pandas_executor_node", "final_response_generation_node"},
}};

struct ConditionalEdges {
  const char* from;
  const char* router;  // name of the routing function
  std::vector<std::pair<std::string, std::string>> mapping;
};

// In the order they are added.
const std::vector<ConditionalEdges>& QueryFlowBranches();

// The routing function of that name (one of the six of the flow's policy);
// ValueError for an unknown name.
const graph::RouterFn& RouterByName(const std::string& name);

// Adds the steps and edges. `steps` maps each of the 13 step names to its
// step; `to_router` turns a core routing function (with its name) into the
// builder's router type. ValueError names a missing or unknown step.
template <class Backend>
void WireQueryFlow(graph::GraphBuilder<Backend>& builder,
                   std::map<std::string, typename Backend::Step> steps,
                   const std::function<typename Backend::Router(const graph::RouterFn&,
                                                                const std::string&)>& to_router) {
  for (const auto& [name, step] : steps) {
    bool known = false;
    for (const char* s : kQueryFlowSteps) known = known || name == s;
    if (!known) throw ValueError("'" + name + "' is not a step of the query flow");
  }
  for (const char* name : kQueryFlowSteps) {
    auto it = steps.find(name);
    if (it == steps.end()) throw ValueError(std::string("no step given for '") + name + "'");
    builder.AddNode(name, std::move(it->second));
  }
  builder.SetEntryPoint("init_node");
  for (const auto& e : kQueryFlowEdges) builder.AddEdge(e.from, e.to);
  for (const auto& b : QueryFlowBranches())
    builder.AddConditionalEdges(b.from, to_router(RouterByName(b.router), b.router), b.mapping);
}

}  // namespace orvane::flow
