/*
 * Locates the settings file of a local model and parses it into a map, throwing unless each key in
 * kLocalModelKeys has a value. A search that finds nothing gives nullopt, while an unreadable or
 * malformed file is a ValueError.
 */
#include "eval/local_model_env.h"

#include <cstdlib>
#include <fstream>

#include "common/errors.h"

namespace orvane::eval {

std::optional<std::filesystem::path> FindLocalModelEnv(const std::filesystem::path& start) {
  // The named path is returned without checking that it exists; an empty variable counts as unset.
  if (const char* named = std::getenv("ORVANE_LOCAL_MODEL_ENV"); named && *named) return std::filesystem::path(named);
  std::error_code ec;
  // A relative path's parents would run out before the real root, hence the absolute start.
  for (auto dir = std::filesystem::absolute(start, ec); !ec && !dir.empty(); dir = dir.parent_path()) {
    auto candidate = dir / ".services" / "model.env";
    std::error_code missing;  // a directory without the file is no error
    if (std::filesystem::is_regular_file(candidate, missing)) return candidate;
    // The root is its own parent, so without this the climb would never end.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

std::map<std::string, std::string> ReadLocalModelEnv(const std::filesystem::path& file) {
  const std::string hint = " (scripts/local-model start writes it)";
  std::ifstream in(file);
  if (!in) throw ValueError("cannot read the local model's settings " + file.string() + hint);
  std::map<std::string, std::string> values;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
    // Splitting at the first '=' keeps later ones in the value: A=b=c gives b=c.
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0)
      throw ValueError(file.string() + " line " + std::to_string(n) + ": expected KEY=VALUE" + hint);
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::map<std::string, std::string> out;
  for (const char* key : kLocalModelKeys) {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty())
      throw ValueError(file.string() + " does not set " + key + hint);
    out[key] = it->second;
  }
  return out;
}

}  // namespace orvane::eval
