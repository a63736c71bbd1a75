/*
 * Holds the process-wide access options, builds connection settings from the environment, and
 * checks settings and masks secrets for output. The options sit in one slot, filled on first use
 * and touched only under its mutex; the other functions keep nothing between calls.
 * InvalidSettingNames() works on the map form that SettingsMap() builds, and PrintSettingsCheck()
 * words a list such as it returns.
 */
#include "dbaccess/settings.h"

#include <cstdlib>
#include <mutex>

#include "common/console.h"

namespace orvane::dbaccess {
namespace {

std::mutex& OptionsMutex() {
  // Built on first use, so it is ready even when called during static initialisation.
  static std::mutex mu;
  return mu;
}

std::optional<AccessOptions>& OptionsSlot() {
  static std::optional<AccessOptions> options;
  return options;
}

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

AccessOptions GetAccessOptions() {
  std::lock_guard<std::mutex> lock(OptionsMutex());
  auto& slot = OptionsSlot();
  // If SetAccessOptions() ran first, the slot is full and the environment is not read. A variable
  // that is set but empty counts as set and makes the fallback password empty.
  if (!slot) {
    AccessOptions o;
    if (auto pw = Env(kFallbackPasswordVariable)) o.fallback_password = *pw;
    slot = std::move(o);
  }
  return *slot;
}

void SetAccessOptions(AccessOptions options) {
  std::lock_guard<std::mutex> lock(OptionsMutex());
  OptionsSlot() = std::move(options);
}

ConnectionSettings SettingsFromEnvironment(const AccessOptions& options) {
  ConnectionSettings s;
  s.port = 3306;
  // The defaults replace only unset variables; one set to the empty text stays empty, and
  // InvalidSettingNames() then lists it.
  s.user = Env("db_user").value_or("root");
  s.password = Env("db_password").value_or(options.fallback_password);
  s.host = Env("db_host");
  s.name = Env("db_name");
  return s;
}

Map SettingsMap(const ConnectionSettings& s) {
  auto text = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(); };
  Map m;
  m.Set("db_name", text(s.name));
  m.Set("db_user", text(s.user));
  m.Set("db_password", text(s.password));
  m.Set("db_host", text(s.host));
  m.Set("db_port", s.port ? Value(*s.port) : Value());
  return m;
}

std::vector<std::string> InvalidSettingNames(const Map& settings) {
  std::vector<std::string> out;
  for (const auto& [name, value] : settings) {
    const std::string* text = value.get_if<std::string>();
    if (value.is_none() || (text && text->empty())) out.push_back(name);
  }
  return out;
}

void PrintSettingsCheck(const std::vector<std::string>& invalid) {
  if (invalid.empty()) {
    PrintLine("All configuration variables are set correctly.");
    return;
  }
  std::string line = "The following configuration variables are invalid:";
  line += ' ';
  for (std::size_t i = 0; i < invalid.size(); ++i) {
    if (i) line += ", ";
    line += invalid[i];
  }
  PrintLine(line);
}

std::string Redact(std::string text, const std::optional<std::string>& secret) {
  // The length test also rules out an empty secret, which find() would match at every position, so
  // that the loop would never end.
  if (!secret || secret->size() < kMinRedactedLength) return text;
  std::size_t pos = 0;
  while ((pos = text.find(*secret, pos)) != std::string::npos) {
    text.replace(pos, secret->size(), "***");
    // Resumes after the mask, so the asterisks just written are not matched as part of a secret.
    pos += 3;
  }
  return text;
}

}  // namespace orvane::dbaccess
