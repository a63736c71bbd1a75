// Settings of one Azure OpenAI chat-model deployment, and the defaults the
// settings module captures from the environment when it loads.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.h"
#include "settings/dotenv.h"

namespace orvane::settings {

struct AzureDeployment {
  std::optional<std::string> azure_endpoint;
  std::optional<std::string> api_key;
  std::optional<std::string> api_version;
  std::optional<std::string> azure_deployment;

  // Field name -> text or None, all four fields in declaration order.
  Map ToMap() const;
  // The field named `name`, or nullptr for an unknown name.
  std::optional<std::string>* Field(std::string_view name);
  const std::optional<std::string>* Field(std::string_view name) const;
  bool operator==(const AzureDeployment&) const = default;
};

inline constexpr std::array<std::string_view, 4> kAzureDeploymentFields = {
    "azure_endpoint", "api_key", "api_version", "azure_deployment"};

// The environment variables of one deployment, in field order.
struct DeploymentVariables {
  std::string_view azure_endpoint, api_key, api_version, azure_deployment;
};
// The deployment most steps use, and the one that writes SQL. The
// deployment-name variables are spelt "DEPLOPMENT" on purpose: that is
// the name the system has always read, and no other spelling is looked up.
inline constexpr DeploymentVariables kChat35Variables = {
    "CHAT_35_API_BASE", "CHAT_35_API_KEY", "CHAT_35_API_VERSION", "CHAT_35_DEPLOPMENT_NAME"};
inline constexpr DeploymentVariables kChat4Variables = {
    "CHAT_4_API_BASE", "CHAT_4_API_KEY", "CHAT_4_API_VERSION", "CHAT_4_DEPLOPMENT_NAME"};

// Reads the four variables now; an unset variable leaves its field empty
// (an empty text stays an empty text).
AzureDeployment ReadAzureDeployment(const DeploymentVariables& vars);

struct CapturedDefaults {
  AzureDeployment chat35;
  AzureDeployment chat4;
  DotEnvLoad dotenv;
};

// The first call loads the .env file (dotenv.h) and then reads the eight
// variables; every later call returns that same capture, whatever the
// environment holds by then. Thread-safe.
const CapturedDefaults& CaptureDefaultsOnce();

}  // namespace orvane::settings
