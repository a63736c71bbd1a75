// Where a running local model is found: scripts/local-model start writes
// .services/model.env (KEY=VALUE lines: OPENAI_BASE_URL, OPENAI_API_KEY,
// ORVANE_OPENAI_MODEL) in the checkout; `ask --local-model` and
// `eval --local-model` read it.
//
// The file is the one named by ORVANE_LOCAL_MODEL_ENV when that is set,
// else the first .services/model.env in the working directory or one of
// its parents.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace orvane::eval {

inline constexpr const char* kLocalModelKeys[] = {"OPENAI_BASE_URL", "OPENAI_API_KEY", "ORVANE_OPENAI_MODEL"};

// The file's path, or nullopt when there is none.
std::optional<std::filesystem::path> FindLocalModelEnv(const std::filesystem::path& start);

// The three settings. ValueError when the file cannot be read, a line is
// not KEY=VALUE, or a setting is missing or empty; the message names the
// file and says how to start the model.
std::map<std::string, std::string> ReadLocalModelEnv(const std::filesystem::path& file);

}  // namespace orvane::eval
