// The subcommands of the command line. Each lives in its own file under
// python/cli/ and registers itself with a static CliCommand: the module's
// main builds one argparse parser from every registered command (in
// ascending order) and runs the one the user named.
//
// A command's `add` receives argparse's subparsers object, adds its own
// parser (with its options and help) and returns it; main then adds the
// options every command shares (--debug). `run` receives the parsed
// namespace and returns the exit status (see ExitStatus). A run that fails
// raises (a Python exception or a core error): main turns it into one line
// on standard error, or a traceback with --debug. A run that finds its
// options inconsistent throws UsageError: main reports it as argparse
// reports a usage error (the command's usage line, status 2).
#pragma once

#include <stdexcept>
#include <vector>

#include <nanobind/nanobind.h>

namespace orvane::py::cli {

namespace nb = nanobind;

// The exit statuses every command shares; documented in --help.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,       // the run failed; the line on stderr says why
  kExitUsage = 2,        // argparse's status for a usage error
  kExitNoModel = 3,      // no chat model is configured (and --offline not given)
  kExitInterrupted = 130,
};

using AddParserFn = nb::object (*)(nb::handle subparsers);
using RunFn = int (*)(nb::handle args);

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CliCommand {
  CliCommand(const char* name, int order, AddParserFn add, RunFn run);
};

struct RegisteredCommand {
  const char* name;
  int order;
  AddParserFn add;
  RunFn run;
};

// Every registered command, in ascending order.
std::vector<RegisteredCommand> RegisteredCommands();

}  // namespace orvane::py::cli
