#include "vendor/database_url.h"

#include <cstdio>

#include "common/errors.h"

namespace orvane::vendor {

std::optional<std::string> SchemeForEngine(std::string_view engine) {
  if (engine == "PostgreSQL") return "postgresql+psycopg2";
  if (engine == "MsSQL") return "mssql+pyodbc";
  if (engine == "MySQL") return "mysql+pymysql";
  if (engine == "SQLite") return "sqlite";
  return std::nullopt;
}

std::string PercentEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string DatabaseUrl(std::string_view scheme, std::string_view name, std::string_view user,
                        std::string_view password, std::string_view host, std::string_view port) {
  if (scheme == "sqlite") return "sqlite:///" + std::string(name);
  // The host and port go in as they are (an IPv6 host keeps its brackets),
  // so they must not hold what would end or redirect the address part.
  for (std::string_view part : {host, port}) {
    if (part.find_first_of("/@?#\\ ") != std::string_view::npos)
      throw ValueError("the database host and port must not contain '/', '@', '?', '#', '\\' or blanks");
  }
  return std::string(scheme) + "://" + PercentEncode(user) + ":" + PercentEncode(password) + "@" +
         std::string(host) + ":" + std::string(port) + "/" + PercentEncode(name);
}

}  // namespace orvane::vendor
