// Which chat model the eval command (and `ask --local-model`) talks to.
#pragma once

#include <optional>
#include <string>

#include <nanobind/nanobind.h>

namespace orvane::py::eval {

namespace nb = nanobind;

struct ModelSetup {
  nb::object config_35, config_4;  // the Azure settings records (used when openai_service is None)
  nb::object openai_service;       // {"base_url", "api_key", "model"} or None
  std::string name;                // the model or deployment, for the report
  std::string where;               // the service's address, for the report
};

// The local model's service dict from .services/model.env (see
// eval/local_model_env.h); ValueError when no local model is running.
nb::dict LocalModelService();

// With local_model: the local model. Else the Azure deployments when all
// their settings are given, else an OpenAI-compatible server from
// OPENAI_API_KEY, ORVANE_OPENAI_MODEL and OPENAI_BASE_URL; nullopt when
// neither is configured.
std::optional<ModelSetup> ConfiguredModel(bool local_model);

// The line that says what to set when no model is configured.
std::string NoModelMessage();

}  // namespace orvane::py::eval
