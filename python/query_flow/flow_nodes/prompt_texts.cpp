// flow_nodes holds every prompt text of flow_templates and the answer
// preamble in its own namespace, as a wildcard import would: the very str
// objects of those modules, taken once when flow_nodes loads.
#include <nanobind/nanobind.h>

#include "common/module_parts.h"

namespace orvane::py {
namespace {

void BindPromptTexts(nb::module_& m) {
  nb::module_ flow_templates = nb::module_::import_("orvaneai.query_flow.flow_templates");
  for (nb::handle name : flow_templates.attr("__all__")) m.attr(name) = flow_templates.attr(name);
  nb::module_ preamble = nb::module_::import_("orvaneai.prompts.answer_preamble");
  m.attr("final_node_prompt") = preamble.attr("final_node_prompt");
}

const ModulePart kPart(11, &BindPromptTexts);

}  // namespace
}  // namespace orvane::py
