/*
 * Builds two plain-text messages from string pieces. The Azure variable names come from the
 * settings tables through Names, so both messages list them in the same order. The other variable
 * names and the exit statuses are literals here and have to be changed by hand along with the code
 * that uses them.
 */
#include "cli/help_text.h"

#include "settings/azure_deployment.h"

namespace orvane::py::cli {
namespace {

// Joins four names in the order endpoint, key, API version, deployment. There is no separator at
// the end, so callers add their own punctuation.
std::string Names(const settings::DeploymentVariables& v) {
  return std::string(v.azure_endpoint) + ", " + std::string(v.api_key) + ", " + std::string(v.api_version) + ", " +
         std::string(v.azure_deployment);
}

}  // namespace

std::string AskEpilog() {
  const auto& v35 = settings::kChat35Variables;
  // Line breaks and indentation are part of the text, and argparse's default formatter would
  // rewrap them. The escaped backslash prints as one, so the two-line shell example can be pasted
  // as it stands.
  return "chat model settings (the environment, or a .env file in this directory or above it):\n"
         "  Azure OpenAI deployments, all eight of\n"
         "    " + Names(v35) + ",\n"
         "    " + Names(settings::kChat4Variables) + "\n"
         "    e.g. " + std::string(v35.azure_endpoint) + "=https://NAME.openai.azure.com " +
         std::string(v35.api_key) + "=... " + std::string(v35.api_version) + "=2024-06-01 " +
         std::string(v35.azure_deployment) + "=gpt-35-turbo (and the same four CHAT_4_*)\n"
         "  an OpenAI-compatible server: OPENAI_API_KEY, ORVANE_OPENAI_MODEL, OPENAI_BASE_URL\n"
         "    (default https://api.openai.com/v1), used when the Azure settings are incomplete\n"
         "    e.g. OPENAI_BASE_URL=http://127.0.0.1:8080/v1 OPENAI_API_KEY=sk-local \\\n"
         "         ORVANE_OPENAI_MODEL=qwen2.5-coder orvaneai ask \"How many orders are there?\"\n"
         "  no model at all: a scripted local model over the sample database\n"
         "    e.g. orvaneai ask --offline \"Which month of 2024 had the highest revenue?\"\n"
         "\n"
         "database:\n"
         "  --db URL, else $ORVANE_DB_URL, else the generated sample shop database;\n"
         "  or --engine with --db-name/--db-user/--db-host/--db-port, the password from\n"
         "  $ORVANE_DB_PASSWORD or a prompt at the terminal (--db-password shows it to `ps`)\n"
         "    e.g. ORVANE_DB_URL=postgresql://ann@127.0.0.1:5432/shop orvaneai ask \"...\"\n"
         "\n"
         "exit status: 0 answered, 1 failed (one line on stderr says why; --debug shows the\n"
         "traceback), 2 usage error, 3 no chat model configured, 130 interrupted\n";
}

std::string NoModelMessage() {
  // Has no line break at the end; PrintError adds one to what it is given.
  return "No chat model is configured. Set " + Names(settings::kChat35Variables) + ", " +
         Names(settings::kChat4Variables) +
         " (in the environment or in a .env file in this directory or above it); or, for an "
         "OpenAI-compatible server, OPENAI_API_KEY, ORVANE_OPENAI_MODEL and OPENAI_BASE_URL; "
         "or run with --offline to try the scripted local model over the sample database.";
}

}  // namespace orvane::py::cli
