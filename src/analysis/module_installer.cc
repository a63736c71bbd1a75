/*
 * Checks all names, then runs pip once per module through RunChild and gathers the failures into a
 * single InstallError. A child that cannot start, or a cancelled wait, ends the loop at once, and
 * modules installed by then stay installed.
 */
#include "analysis/module_installer.h"

namespace orvane::analysis {

void CheckModuleName(const std::string& name) {
  if (name.empty()) throw ValueError("a module name to install must not be empty");
  if (name.front() == '-') {
    throw ValueError("refusing to install '" + name +
                     "': a module name must not begin with '-' (pip would read it as an option)");
  }
  // RunChild refuses a NUL too, but only after earlier modules had been installed.
  if (name.find('\0') != std::string::npos) {
    throw ValueError("a module name to install contains a NUL character");
  }
}

std::vector<std::string> PipInstallCommand(const std::string& interpreter, const std::string& name) {
  return {interpreter, "-m", "pip", "install", name};
}

void InstallModules(const std::optional<std::string>& interpreter,
                    const std::vector<std::string>& names) {
  if (!interpreter || interpreter->empty()) {
    throw Error("no virtual environment is set up (python_executable is None); "
                "call initialize_environment first");
  }
  for (const auto& name : names) CheckModuleName(name);

  std::string failures;
  for (const auto& name : names) {
    ChildStatus status = RunChild(PipInstallCommand(*interpreter, name));
    if (status.ok()) continue;
    if (!failures.empty()) failures += ", ";
    // Two failures read: 'numpy' (pip exit status 1), 'scipy' (pip killed by signal 9).
    failures += "'" + name + "' (pip " + status.Describe() + ")";
  }
  if (!failures.empty()) throw InstallError("could not install " + failures);
}

}  // namespace orvane::analysis
