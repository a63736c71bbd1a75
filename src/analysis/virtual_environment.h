// The analysis environment's virtual environment: where its interpreter
// lives and how it is created. An environment is made by the host's own
// interpreter running its standard venv tool, which also installs pip from
// the interpreter's bundled copy (no network needed).
#pragma once

#include <string>
#include <string_view>

#include "analysis/child_process.h"

namespace orvane::analysis {

// env_path / "bin" / "python" (POSIX layout), joined as os.path.join joins:
// no separator is doubled after a trailing "/".
std::string InterpreterPath(std::string_view env_path);

// True when anything (directory, file, a symlink to either) exists at path,
// as os.path.exists answers; false on any error looking.
bool PathExists(const std::string& path);

// Runs `<base_interpreter> -m venv -- <env_path>` with the host's streams and
// waits for it; "--" keeps a path that begins with "-" from being read as an
// option. Throws ValueError for an empty interpreter or path, ChildStartError
// when the interpreter cannot be started, Error naming the path and the
// tool's status when it fails, Cancelled as RunChild does.
void CreateVirtualEnvironment(const std::string& base_interpreter, const std::string& env_path);

struct EnsureOutcome {
  std::string python_executable;  // InterpreterPath(env_path)
  bool created = false;           // true when nothing existed and an environment was made
};

// Makes sure an environment exists at env_path: when nothing at all exists
// there, creates one with CreateVirtualEnvironment; anything already there
// (even a regular file) is left alone and not verified. Errors as
// CreateVirtualEnvironment; ValueError for an empty path.
EnsureOutcome EnsureVirtualEnvironment(const std::string& env_path,
                                       const std::string& base_interpreter);

}  // namespace orvane::analysis
