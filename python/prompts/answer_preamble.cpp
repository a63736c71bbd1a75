// orvaneai.prompts.answer_preamble: the fixed instruction text of the
// answer step's prompt.
#include <nanobind/nanobind.h>

#include "common/module_support.h"
#include "prompts/answer_preamble.h"

namespace nb = nanobind;

NB_MODULE(answer_preamble, m) {
  orvane::py::InitModule(m);
  const auto& text = orvane::prompts::kFinalNodePrompt;
  m.attr("final_node_prompt") = nb::str(text.data(), text.size());
  nb::list all;
  all.append("final_node_prompt");
  m.attr("__all__") = all;
}
