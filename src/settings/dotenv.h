// The .env file loader. Where it looks: the process's current working
// directory, then each parent directory up to the filesystem root; the
// first regular file named ".env" is the one loaded, and only that one.
// It never overrides a variable that is already set in the environment
// (even to an empty text): the environment a process was started with wins.
//
// File syntax, one assignment a line:
//   KEY=value            blanks around "=" and the value are trimmed;
//                        " #..." after an unquoted value is a comment
//   export KEY=value     the "export " prefix is allowed
//   KEY='value'          taken literally (may span lines)
//   KEY="value"          \n \r \t \" \\ escapes (may span lines)
//   # comment            blank lines and comment lines are skipped
// Keys are [A-Za-z_][A-Za-z0-9_.]*. No ${VAR} expansion is done. A line
// that fits none of these, or whose value holds a NUL byte or is not
// UTF-8, is skipped with a warning in the log that gives its line number
// but never its text (it may hold a secret).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::settings {

inline constexpr std::string_view kDotEnvFileName = ".env";
inline constexpr std::string_view kSettingsLogger = "orvaneai.settings";

struct DotEnvEntry {
  std::string key;
  std::string value;
  bool operator==(const DotEnvEntry&) const = default;
};

// Parses .env text. `bad_lines`, when given, receives the 1-based numbers
// of the lines that were skipped as malformed. Later entries of the same
// key come after earlier ones; the loader uses the last.
std::vector<DotEnvEntry> ParseDotEnv(std::string_view text, std::vector<int>* bad_lines = nullptr);

// The .env file the loader would use when started from `start`, if any.
std::optional<std::filesystem::path> FindDotEnv(const std::filesystem::path& start);

struct DotEnvLoad {
  std::optional<std::filesystem::path> path;  // the file read, if one was found
  std::vector<DotEnvEntry> set;               // the variables it set, in order
};

// Finds the .env file from the current directory and sets each of its
// variables that is not set yet. A missing or unreadable file is not an
// error (the result has no path, or logs a warning). Not thread-safe with
// respect to other environment changes: call it at module load.
DotEnvLoad LoadDotEnv();

}  // namespace orvane::settings
