// The state one question carries through the query flow: 27 keys in
// declared order, each with its merge rule. The last two tell a host what
// failed: sql_failed (true once no SQL attempt is left, the answer then
// works from the failure message) and reply_error (the problem of the
// newest model reply that could not be used, "" once one was usable).
#pragma once

#include "graph/state_schema.h"

namespace orvane::flow {

// The declaration of the flow state, built once.
const graph::StateSchema& SqlStateSchema();

}  // namespace orvane::flow
