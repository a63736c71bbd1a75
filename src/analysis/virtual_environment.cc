/*
 * Works out where a virtual environment's interpreter lives and creates the environment when its
 * path is vacant. EnsureVirtualEnvironment ties the steps together: it validates the path, tests
 * for existence, runs the venv tool in a child process if needed, then returns the interpreter
 * path. That path is built from text alone and not looked up on disk.
 */
#include "analysis/virtual_environment.h"

#include <sys/stat.h>

namespace orvane::analysis {
namespace {

// An absolute part replaces the base. An empty base adds no separator, so "" with "bin" gives
// "bin" rather than "/bin".
std::string Join(std::string_view base, std::string_view part) {
  if (!part.empty() && part.front() == '/') return std::string(part);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += part;
  return out;
}

void CheckPath(const std::string& env_path) {
  if (env_path.empty()) throw ValueError("the virtual environment path is empty");
  if (env_path.find('\0') != std::string::npos) {
    throw ValueError("the virtual environment path contains a NUL character");
  }
}

}  // namespace

std::string InterpreterPath(std::string_view env_path) {
  return Join(Join(env_path, "bin"), "python");
}

bool PathExists(const std::string& path) {
  struct stat st;
  // stat reads only up to a NUL, so a path containing one would be tested as its shorter
  // beginning.
  return !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

void CreateVirtualEnvironment(const std::string& base_interpreter, const std::string& env_path) {
  CheckPath(env_path);
  if (base_interpreter.empty()) {
    throw ValueError("the host interpreter's path is unknown, so no virtual environment can be made");
  }
  ChildStatus status = RunChild({base_interpreter, "-m", "venv", "--", env_path});
  if (!status.ok()) {
    throw Error("creating the virtual environment at '" + env_path + "' failed (" +
                status.Describe() + ")");
  }
}

EnsureOutcome EnsureVirtualEnvironment(const std::string& env_path,
                                       const std::string& base_interpreter) {
  CheckPath(env_path);
  EnsureOutcome outcome;
  // When something exists here, base_interpreter is not checked and may be empty.
  if (!PathExists(env_path)) {
    CreateVirtualEnvironment(base_interpreter, env_path);
    outcome.created = true;
  }
  outcome.python_executable = InterpreterPath(env_path);
  return outcome;
}

}  // namespace orvane::analysis
