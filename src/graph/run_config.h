// The configuration of one graph run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/value.h"

namespace orvane::graph {

struct RunConfig {
  // Attached to the run for tracing; changes no result.
  std::optional<Map> metadata;
  std::vector<std::string> tags{"query_flow"};
  // At most this many steps of one super-step run at the same time;
  // nullopt means no bound.
  std::optional<int> max_concurrency = 20;
  // A run may take at most this many super-steps.
  int recursion_limit = 50;
  // Called before each super-step with its number (from 1) and the names of
  // its steps, for progress displays; may throw to stop the run.
  std::function<void(int, const std::vector<std::string>&)> on_superstep;
};

}  // namespace orvane::graph
