/*
 * Picks the chat model for an eval run and describes it in one ModelSetup. The sources are tried
 * in a fixed order and the first complete one wins; a request for the local model never falls back
 * to the others, but ends in ValueError when no model file is found. Python objects are created
 * throughout, so callers must hold the GIL.
 */
#include "eval/model_setup.h"

#include <cstdlib>
#include <filesystem>

#include <nanobind/stl/string.h>

#include "common/errors.h"
#include "eval/local_model_env.h"

namespace orvane::py::eval {
namespace {

// An unset variable and one set to nothing both come back as "", so callers test only for empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

nb::dict Service(std::string base_url, std::string api_key, std::string model) {
  nb::dict service;
  service["base_url"] = base_url;
  service["api_key"] = api_key;
  service["model"] = model;
  return service;
}

}  // namespace

nb::dict LocalModelService() {
  auto file = orvane::eval::FindLocalModelEnv(std::filesystem::current_path());
  if (!file)
    throw ValueError(
        "no local model is running: .services/model.env is not in this directory or above it "
        "(start one with scripts/local-model start, or name the file in ORVANE_LOCAL_MODEL_ENV)");
  auto values = orvane::eval::ReadLocalModelEnv(*file);
  return Service(values["OPENAI_BASE_URL"], values["OPENAI_API_KEY"], values["ORVANE_OPENAI_MODEL"]);
}

std::optional<ModelSetup> ConfiguredModel(bool local_model) {
  nb::module_ settings = nb::module_::import_("orvaneai.settings");
  ModelSetup setup;
  setup.config_35 = settings.attr("AzureOpenAIChat35")();
  setup.config_4 = settings.attr("AzureOpenAIChat4")();
  setup.openai_service = nb::none();
  if (local_model) {
    nb::dict service = LocalModelService();
    setup.name = nb::cast<std::string>(service["model"]);
    setup.where = nb::cast<std::string>(service["base_url"]);
    setup.openai_service = service;
    return setup;
  }
  // One None or empty field in either record rules Azure out. With config_35 complete and a single
  // "" in config_4, azure ends false and the environment variables are tried next.
  bool azure = true;
  nb::object dict = nb::module_::import_("builtins").attr("dict");
  for (nb::handle c : {setup.config_35, setup.config_4})
    for (auto [k, v] : nb::borrow<nb::dict>(dict(c)))
      azure = azure && !v.is_none() && !nb::cast<std::string>(nb::str(v)).empty();
  if (azure) {
    setup.name = nb::cast<std::string>(nb::str(setup.config_4.attr("azure_deployment")));
    setup.where = nb::cast<std::string>(nb::str(setup.config_4.attr("azure_endpoint")));
    return setup;
  }
  if (!Env("ORVANE_OPENAI_MODEL").empty() && !Env("OPENAI_API_KEY").empty()) {
    // Only the address is optional here: an empty OPENAI_BASE_URL counts as unset and gets the
    // public OpenAI endpoint.
    std::string base = Env("OPENAI_BASE_URL").empty() ? "https://api.openai.com/v1" : Env("OPENAI_BASE_URL");
    setup.openai_service = Service(base, Env("OPENAI_API_KEY"), Env("ORVANE_OPENAI_MODEL"));
    setup.name = Env("ORVANE_OPENAI_MODEL");
    setup.where = base;
    return setup;
  }
  return std::nullopt;
}

std::string NoModelMessage() {
  return "No chat model is configured. Set the CHAT_35_* and CHAT_4_* settings (Azure deployments), or "
         "OPENAI_API_KEY, ORVANE_OPENAI_MODEL and OPENAI_BASE_URL for an OpenAI-compatible server, or "
         "give --local-model after scripts/local-model start.";
}

}  // namespace orvane::py::eval
