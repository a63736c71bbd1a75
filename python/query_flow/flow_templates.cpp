// orvaneai.query_flow.flow_templates: the fixed prompt texts of the flow's
// steps, as module-level str constants.
#include <nanobind/nanobind.h>

#include "common/module_support.h"
#include "prompts/flow_templates.h"

namespace nb = nanobind;

NB_MODULE(flow_templates, m) {
  orvane::py::InitModule(m);
  nb::list all;
  for (const auto& t : orvane::prompts::kFlowTemplates) {
    nb::str name(t.name.data(), t.name.size());
    m.attr(name) = nb::str(t.text.data(), t.text.size());
    all.append(name);
  }
  m.attr("__all__") = all;
}
