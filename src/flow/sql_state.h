// The state one question carries through the query flow: 25 keys in
// declared order, each with its merge rule.
#pragma once

#include "graph/state_schema.h"

namespace orvane::flow {

// The declaration of the flow state, built once.
const graph::StateSchema& SqlStateSchema();

}  // namespace orvane::flow
