// Connection settings of the host-facing database functions, and the
// options that hold for every connection they open.
//
// The process-wide set of connection settings itself lives with the caller
// (the Python module keeps it as its module attributes, so that a host that
// assigns them directly is obeyed); the functions here build, check and
// describe such sets. Thread-safe: nothing here keeps state except the
// options, which are guarded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/value.h"

namespace orvane::dbaccess {

// The password taken when the environment names none. It is a deployment
// setting (AccessOptions::fallback_password), not a literal in the code
// paths; this is only its shipped default.
inline constexpr char kShippedFallbackPassword[] = "vexa";

// The environment variable through which a deployment replaces the
// fallback password before the module is loaded.
inline constexpr char kFallbackPasswordVariable[] = "ORVANE_DB_FALLBACK_PASSWORD";

// The message of every rejected setter call.
inline constexpr char kSettingsMessage[] =
    "All parameters must be provided and 'port' must be an integer.";

struct AccessOptions {
  std::string fallback_password = kShippedFallbackPassword;
  // Connect time limit of every connection and connection test, seconds;
  // 0 waits as long as the client library does.
  int connect_timeout_seconds = 10;
  // Statement time limit of the direct query functions and the connections
  // handed to hosts, seconds; 0 (the default) sets none, so the server's
  // own setting holds.
  double statement_timeout_seconds = 0;
};

// The process-wide options. The first call reads kFallbackPasswordVariable
// from the environment; SetAccessOptions replaces them all.
AccessOptions GetAccessOptions();
void SetAccessOptions(AccessOptions options);

// One set of connection values. A text that is absent is none on the Python
// side; the clients take it as "use your default".
struct ConnectionSettings {
  std::optional<std::string> name;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;
  // Absent: the engine's default port.
  std::optional<std::int64_t> port = 3306;
  // Set when the caller's port was not an integer: every connection attempt
  // with these settings fails with this text.
  std::string port_error;
};

// The settings as loading the module sets them: port 3306; user, password,
// host and name from the environment variables "db_user", "db_password",
// "db_host", "db_name", else "root", the fallback password, none, none.
ConnectionSettings SettingsFromEnvironment(const AccessOptions& options);

// The settings as the ordered map check_db_config_variables inspects:
// "db_name", "db_user", "db_password", "db_host", "db_port".
Map SettingsMap(const ConnectionSettings& settings);

// The names of the entries whose value is none or the empty text, in map
// order.
std::vector<std::string> InvalidSettingNames(const Map& settings);

// Prints the line check_db_config_variables prints for these invalid names.
void PrintSettingsCheck(const std::vector<std::string>& invalid);

// Secrets shorter than this are not masked: the clients never quote a
// password, so a match of one to three characters is a coincidence inside
// some other word, and masking it would only garble the message.
inline constexpr std::size_t kMinRedactedLength = 4;

// `text` with every occurrence of `secret` replaced by "***" (unchanged
// when the secret is shorter than kMinRedactedLength). Used on every
// message that may quote what a client was given.
std::string Redact(std::string text, const std::optional<std::string>& secret);

}  // namespace orvane::dbaccess
