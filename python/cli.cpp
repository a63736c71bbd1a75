// orvaneai.cli: the command line (python -m orvaneai, the orvaneai script).
// The subcommands live in python/cli/, one file each, and register
// themselves (cli/command.h); this file builds the parser from them, runs
// the chosen one, and turns a failure into one line on stderr and a
// non-zero status (a traceback only with --debug).
#include <map>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "cli/command.h"
#include "cli/console_io.h"
#include "common/dotenv_sync.h"
#include "common/errors.h"
#include "common/module_support.h"

namespace nb = nanobind;

namespace orvane::py::cli {
namespace {

// A failure's text on one line; the exception's type name when it has none.
std::string OneLine(nb::handle exc) {
  std::string text = nb::cast<std::string>(nb::str(exc));
  if (text.empty()) text = nb::cast<std::string>(nb::type_name(exc.type()));
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

int Main(nb::handle argv, const std::string& prog) {
  nb::module_ argparse = nb::module_::import_("argparse");
  nb::object parser = argparse.attr("ArgumentParser")(
      nb::arg("prog") = prog, nb::arg("description") = "Answers questions about a relational database.",
      nb::arg("epilog") = "Run '" + prog + " COMMAND --help' for a command's options and settings.");
  nb::object subparsers = parser.attr("add_subparsers")(nb::arg("dest") = "command", nb::arg("required") = true,
                                                        nb::arg("metavar") = "COMMAND");
  std::map<std::string, RegisteredCommand> commands;
  std::map<std::string, nb::object> parsers;
  for (const auto& c : RegisteredCommands()) {
    nb::object sub = c.add(subparsers);
    sub.attr("add_argument")("--debug", nb::arg("action") = "store_true",
                             nb::arg("help") = "show the traceback of a failure");
    commands.emplace(c.name, c);
    parsers.emplace(c.name, sub);
  }
  // A command that hands its further options to another program (the
  // worker's Celery options) says so with a `passthrough` default; every
  // other command refuses options it does not know.
  nb::tuple known = nb::borrow<nb::tuple>(argv.is_none() ? parser.attr("parse_known_args")()
                                                         : parser.attr("parse_known_args")(argv));
  nb::object args = known[0];
  nb::list extra = nb::borrow<nb::list>(known[1]);
  std::string name = nb::cast<std::string>(args.attr("command"));
  if (nb::len(extra) > 0) {
    if (!nb::hasattr(args, "passthrough"))
      parsers.at(name).attr("error")("unrecognized arguments: " + nb::cast<std::string>(nb::str(" ").attr("join")(extra)));
    nb::setattr(args, "passthrough", extra);
  }
  bool debug = nb::cast<bool>(args.attr("debug"));
  try {
    return commands.at(name).run(args);
  } catch (const UsageError& e) {
    parsers.at(name).attr("error")(e.what());  // raises SystemExit(2)
    return kExitUsage;
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_SystemExit)) throw;
    if (e.matches(PyExc_KeyboardInterrupt)) {
      PrintError("interrupted");
      return kExitInterrupted;
    }
    if (debug) throw;
    PrintError("error: " + OneLine(e.value()));
    return kExitFailed;
  } catch (const orvane::Error& e) {
    if (debug) throw;  // the translator raises it as its Python type
    PrintError(std::string("error: ") + e.what());
    return kExitFailed;
  }
}

}  // namespace
}  // namespace orvane::py::cli

NB_MODULE(cli, m) {
  orvane::py::InitModule(m);
  orvane::py::LoadDotEnvIntoProcess();
  m.def("main", &orvane::py::cli::Main, nb::arg("argv").none() = nb::none(), nb::arg("prog") = "orvaneai",
        nb::sig("def main(argv: list[str] | None = None, prog: str = 'orvaneai') -> int"),
        "Runs the command line with argv (default: sys.argv[1:]); returns the exit status.");
}
