// orvaneai.master: the entry module of the analysis environment. It offers
// every public name of orvaneai.coderunner (its state names forward to
// coderunner, so both modules always show the same environment) and wraps
// the set-up so that a failure is printed instead of raised.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "analysis/module_installer.h"
#include "common/console.h"
#include "common/module_support.h"
#include "common/reexport.h"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(master, m) {
  orvane::py::InitModule(m);
  nb::module_ coderunner = nb::module_::import_("orvaneai.coderunner");
  // safe_install_modules comes with the re-export: the same operation, with
  // the same messages, as coderunner's.
  std::vector<std::string> names =
      orvane::py::ReexportModule(m, coderunner, {"env_path", "python_executable"});

  nb::object ns = coderunner.attr("__dict__");
  m.def(
      "initialize_env",
      [ns](nb::handle env_path) {
        try {
          nb::object fn = nb::borrow(PyDict_GetItemString(ns.ptr(), "initialize_environment"));
          if (!fn.is_valid()) throw orvane::Error("coderunner has no 'initialize_environment'");
          fn(env_path);
        } catch (nb::python_error& e) {
          if (!e.matches(PyExc_Exception)) throw;
          std::string message = nb::cast<std::string>(nb::str(e.value()));
          orvane::PrintLine(std::string(orvane::analysis::kInitializationFailedPrefix) + message);
        }
      },
      "env_path"_a.none(),
      "Set up the environment with initialize_environment; print a failure instead of raising it.");

  nb::list all;
  for (const auto& n : names) all.append(nb::str(n.c_str()));
  all.append("initialize_env");
  m.attr("__all__") = all;
}
