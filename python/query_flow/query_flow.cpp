// orvaneai.query_flow.query_flow: the state-graph runner as hosts use it,
// the flow state declaration and the query flow's graph.
#include <nanobind/nanobind.h>

#include "common/module_parts.h"
#include "common/module_support.h"

NB_MODULE(query_flow, m) {
  orvane::py::InitModule(m);
  // The flow's steps and routing functions live in flow_nodes.
  nanobind::module_::import_("orvaneai.query_flow.flow_nodes");
  orvane::py::BindRegisteredParts(m);
}
