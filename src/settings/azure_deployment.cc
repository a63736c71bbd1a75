/*
 * Reads deployment settings from environment variables into optional fields, keeping unset apart
 * from empty, and offers them by name or as a Map. CaptureDefaultsOnce() freezes one reading of
 * both deployments for the rest of the process.
 */
#include "settings/azure_deployment.h"

#include <cstdlib>

namespace orvane::settings {
namespace {

std::optional<std::string> Env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Value ToValue(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

}  // namespace

Map AzureDeployment::ToMap() const {
  return Map{{"azure_endpoint", ToValue(azure_endpoint)},
             {"api_key", ToValue(api_key)},
             {"api_version", ToValue(api_version)},
             {"azure_deployment", ToValue(azure_deployment)}};
}

std::optional<std::string>* AzureDeployment::Field(std::string_view name) {
  if (name == "azure_endpoint") return &azure_endpoint;
  if (name == "api_key") return &api_key;
  if (name == "api_version") return &api_version;
  if (name == "azure_deployment") return &azure_deployment;
  return nullptr;
}

const std::optional<std::string>* AzureDeployment::Field(std::string_view name) const {
  // The cast is sound because the other overload only picks an address and changes nothing.
  return const_cast<AzureDeployment*>(this)->Field(name);
}

AzureDeployment ReadAzureDeployment(const DeploymentVariables& vars) {
  return AzureDeployment{Env(vars.azure_endpoint), Env(vars.api_key), Env(vars.api_version),
                         Env(vars.azure_deployment)};
}

const CapturedDefaults& CaptureDefaultsOnce() {
  // Function-local static: initialised exactly once, thread-safe.
  static const CapturedDefaults captured = [] {
    CapturedDefaults c;
    // Has to precede both reads, or variables supplied by the .env file would be missed.
    c.dotenv = LoadDotEnv();
    c.chat35 = ReadAzureDeployment(kChat35Variables);
    c.chat4 = ReadAzureDeployment(kChat4Variables);
    return c;
  }();
  return captured;
}

}  // namespace orvane::settings
