// orvaneai.query_flow.flow_nodes: the flow's steps, routing functions and
// error handlers, and the chat-model service the steps use. Each group of
// bindings lives in python/query_flow/flow_nodes/<part>.cpp.
#include <nanobind/nanobind.h>

#include "common/module_parts.h"
#include "common/module_support.h"

NB_MODULE(flow_nodes, m) {
  orvane::py::InitModule(m);
  orvane::py::BindRegisteredParts(m);
}
