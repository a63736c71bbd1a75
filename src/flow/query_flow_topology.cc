/*
 * Holds the conditional part of the query flow's graph and the lookup from a router's name to its
 * function. WireQueryFlow walks the branches, resolves each router name through RouterByName and
 * hands both to the builder. Both tables are built on first use and never freed, so the returned
 * references stay valid.
 */
#include "flow/query_flow_topology.h"

namespace orvane::flow {

const std::vector<ConditionalEdges>& QueryFlowBranches() {
  // The first text of each mapping pair must match a string its router returns. For example,
  // SqlErrorHandlerCondition returns "rewrite_query", which leads to rewrite_query_node. Changing
  // either side alone breaks the route.
  static const auto* branches = new std::vector<ConditionalEdges>{
      {"pandas_executor_node",
       "pandas_execution_condition",
       {{"final_response", "final_response_generation_node"},
        {"pandas_execution_error", "pandas_error_handler_node"}}},
      {"sql_execution_node",
       "sql_execution_condition",
       {{"pandas_generation", "pandas_generator_node"},
        {"sql_execution_error", "sql_error_handler_node"}}},
      {"sql_error_handler_node",
       "sql_error_handler_condition",
       {{"regenerate_sql_query", "sql_generation_node"},
        {"terminal_failure_response", "final_response_generation_node"},
        {"rewrite_query", "rewrite_query_node"}}},
      {"pandas_error_handler_node",
       "pandas_error_handler_condition",
       {{"regenerate_pandas_code", "pandas_generator_node"},
        {"terminal_failure_response", "final_response_generation_node"}}},
  };
  return *branches;
}

const graph::RouterFn& RouterByName(const std::string& name) {
  static const auto* routers = new std::map<std::string, graph::RouterFn>{
      {"sql_execution_condition", &SqlExecutionCondition},
      {"pandas_execution_condition", &PandasExecutionCondition},
      {"sql_syntax_condition", &SqlSyntaxCondition},
      {"pandas_code_condition", &PandasCodeCondition},
      {"sql_error_handler_condition", &SqlErrorHandlerCondition},
      {"pandas_error_handler_condition", &PandasErrorHandlerCondition},
  };
  auto it = routers->find(name);
  if (it == routers->end()) throw ValueError("no routing function named '" + name + "'");
  return it->second;
}

}  // namespace orvane::flow
