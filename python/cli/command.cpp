/*
 * Collects the commands that static constructors register and returns them in sorted copies.
 */
#include "cli/command.h"

#include <algorithm>

namespace orvane::py::cli {
namespace {

// Built on first use, so registration works whatever order the files initialise in.
std::vector<RegisteredCommand>& Commands() {
  static std::vector<RegisteredCommand> commands;
  return commands;
}

}  // namespace

CliCommand::CliCommand(const char* name, int order, AddParserFn add, RunFn run) {
  Commands().push_back({name, order, add, run});
}

std::vector<RegisteredCommand> RegisteredCommands() {
  auto out = Commands();
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  return out;
}

}  // namespace orvane::py::cli
