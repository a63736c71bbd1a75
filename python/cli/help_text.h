// The texts the command line shows about its settings: --help epilogs and
// the message when no chat model is configured. One place, so the variable
// names and exit statuses stay the same wherever they are shown.
#pragma once

#include <string>

namespace orvane::py::cli {

// Model variables, one example per way of configuring a model, the
// database variables and the exit statuses.
std::string AskEpilog();

// The line printed (status kExitNoModel) when neither the Azure settings
// nor an OpenAI-compatible server is configured.
std::string NoModelMessage();

}  // namespace orvane::py::cli
