// Installing modules into the analysis environment with its own pip, one
// child process per module, and the lines that report the outcome.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/child_process.h"

namespace orvane::analysis {

// What a fresh environment is stocked with, installed in this order.
inline constexpr std::array<std::string_view, 6> kDefaultModules = {
    "matplotlib", "scikit-learn", "numpy", "statsmodels", "pandas", "scipy"};

inline constexpr std::string_view kInstallationSuccessful = "Installation successful.";
inline constexpr std::string_view kInstallationFailedPrefix = "An error occurred during installation: ";
inline constexpr std::string_view kInitializationFailedPrefix = "An error occurred during initilization: ";

// At least one module could not be installed; what() names each such
// module with pip's status.
class InstallError : public Error {
 public:
  using Error::Error;
};

// Throws ValueError unless name can only be read by pip as a requirement:
// it must not be empty and must not begin with "-" (pip would take it as an
// option such as "-r file" or "--index-url ...").
void CheckModuleName(const std::string& name);

// The argument list of one install: interpreter -m pip install name.
std::vector<std::string> PipInstallCommand(const std::string& interpreter, const std::string& name);

// Installs each name, in order, by running PipInstallCommand and waiting for
// it; pip's output goes to the host's own streams. Every name is checked
// before anything runs, so a refused name means no child is started. A
// failed run does not stop the loop: once all have run, InstallError lists
// the modules whose pip did not succeed.
// Throws Error when interpreter is unset (no environment set up yet),
// ValueError for a refused name, ChildStartError when the interpreter cannot
// be started, Cancelled as RunChild does.
void InstallModules(const std::optional<std::string>& interpreter,
                    const std::vector<std::string>& names);

}  // namespace orvane::analysis
