// Token counting: which tokenizer table counts every budget, and a count of
// a text by it. The default table is the o200k one that the bpe-openai
// package (MIT licence) ships, found without importing the package; when it
// is not installed and ORVANE_TOKENIZER_TABLE names no file, counts fall
// back to four bytes per token.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/module_parts.h"
#include "llm/tokenizer.h"

namespace nb = nanobind;

namespace orvane::py {
namespace {

void Bind(nb::module_& m) {
  try {
    nb::object found = nb::module_::import_("importlib.util").attr("find_spec")("bpe_openai");
    if (!found.is_none() && !found.attr("submodule_search_locations").is_none()) {
      std::string dir = nb::cast<std::string>(found.attr("submodule_search_locations")[0]);
      llm::SetDefaultTokenizerTableFile(dir + "/data/o200k_base.tiktoken.gz");
    }
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("orvaneai: locating the tokenizer table");
  }
  m.def(
      "set_tokenizer_table", [](nb::handle path) {
        std::string p = path.is_none() ? "" : nb::cast<std::string>(nb::module_::import_("os").attr("fspath")(path));
        nb::gil_scoped_release release;
        llm::SetTokenizerTableFile(p);
      },
      nb::arg("path").none(),
      "Counts tokens with the BPE table in this file (.tiktoken, plain or gzip; 'cl100k' in the name "
      "selects that family, else o200k); None falls back to four bytes per token.");
  m.def("tokenizer_table", [] { return llm::TokenizerTableFile(); },
        "The path of the tokenizer table in use ('' when counts are estimated).");
  m.def(
      "count_tokens", [](const std::string& text) { return llm::CountTokens(text); }, nb::arg("text"),
      nb::call_guard<nb::gil_scoped_release>(), "Tokens of the text, as every budget counts them.");
}

const ModulePart kPart(25, &Bind);

}  // namespace
}  // namespace orvane::py
