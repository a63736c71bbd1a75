// `eval`: measures the flow's answers against gold SQL. The command lives
// in the orvaneai.eval module (python/eval.cpp); this registers it.
#include <nanobind/nanobind.h>

#include "cli/command.h"

namespace orvane::py::cli {
namespace {

nb::object AddParser(nb::handle subparsers) {
  return nb::module_::import_("orvaneai.eval").attr("add_parser")(subparsers);
}

int Run(nb::handle args) { return nb::cast<int>(nb::module_::import_("orvaneai.eval").attr("run")(args)); }

const CliCommand kEval("eval", 30, &AddParser, &Run);

}  // namespace
}  // namespace orvane::py::cli
