#include "sql/url.h"

#include <cctype>

#include "common/errors.h"

namespace orvane::sql {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s, const char* what, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        throw ValueError(std::string("database URL: bad percent escape in the ") + what);
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string DatabaseUrl::QueryValue(const std::string& key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return "";
}

const char* DialectName(Dialect d) {
  switch (d) {
    case Dialect::kPostgreSQL: return "postgresql";
    case Dialect::kMySQL: return "mysql";
    case Dialect::kMsSQL: return "mssql";
    case Dialect::kSQLite: return "sqlite";
  }
  return "";
}

DatabaseUrl ParseDatabaseUrl(const std::string& url) {
  DatabaseUrl out;
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0)
    throw ValueError("database URL must look like dialect://user:password@host:port/database");
  std::string scheme = Lower(std::string_view(url).substr(0, sep));
  std::string dialect = scheme;
  if (auto plus = scheme.find('+'); plus != std::string::npos) {
    dialect = scheme.substr(0, plus);
    out.driver = scheme.substr(plus + 1);
  }
  if (dialect == "postgresql" || dialect == "postgres" || dialect == "pgsql") {
    out.dialect = Dialect::kPostgreSQL;
  } else if (dialect == "mysql" || dialect == "mariadb") {
    out.dialect = Dialect::kMySQL;
  } else if (dialect == "mssql" || dialect == "sqlserver") {
    out.dialect = Dialect::kMsSQL;
  } else if (dialect == "sqlite" || dialect == "sqlite3") {
    out.dialect = Dialect::kSQLite;
  } else {
    throw ValueError("database URL: unknown dialect '" + dialect +
                     "' (expected postgresql, mysql, mssql or sqlite)");
  }
  std::string_view rest = std::string_view(url).substr(sep + 3);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq), "query", true);
    std::string value =
        eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), "query", true);
    out.query.emplace_back(std::move(key), std::move(value));
  }
  if (out.dialect == Dialect::kSQLite) {
    // sqlite:///relative.db, sqlite:////abs/path.db, sqlite:// (memory).
    if (rest.empty()) {
      out.database = ":memory:";
    } else {
      if (rest[0] != '/')
        throw ValueError("database URL: SQLite URLs look like sqlite:///path/to/file.db");
      out.database = PercentDecode(rest.substr(1), "path", false);
      if (out.database.empty()) out.database = ":memory:";
    }
    return out;
  }
  // Split authority and path at the first '/' after the last '@' so that a
  // '/' inside an (unencoded) password does not cut the URL.
  auto at = rest.rfind('@');
  std::string_view userinfo, hostpart;
  std::string_view after = rest;
  if (at != std::string_view::npos) {
    userinfo = rest.substr(0, at);
    after = rest.substr(at + 1);
  }
  auto slash = after.find('/');
  hostpart = after.substr(0, slash);
  if (slash != std::string_view::npos)
    out.database = PercentDecode(after.substr(slash + 1), "database name", false);
  if (!userinfo.empty()) {
    auto colon = userinfo.find(':');
    out.user = PercentDecode(userinfo.substr(0, colon), "user name", false);
    if (colon != std::string_view::npos)
      out.password = PercentDecode(userinfo.substr(colon + 1), "password", false);
  }
  std::string_view port;
  if (!hostpart.empty() && hostpart[0] == '[') {  // [ipv6]:port
    auto close = hostpart.find(']');
    if (close == std::string_view::npos) throw ValueError("database URL: unclosed '[' in host");
    out.host = std::string(hostpart.substr(1, close - 1));
    std::string_view tail = hostpart.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') throw ValueError("database URL: unexpected text after the host");
      port = tail.substr(1);
      if (port.empty()) throw ValueError("database URL: empty port after ':'");
    }
  } else {
    auto colon = hostpart.rfind(':');
    out.host = PercentDecode(hostpart.substr(0, colon), "host", false);
    if (colon != std::string_view::npos) {
      port = hostpart.substr(colon + 1);
      if (port.empty()) throw ValueError("database URL: empty port after ':'");
    }
  }
  if (!port.empty()) {
    long p = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || p > 65535)
        throw ValueError("database URL: port must be a number, not '" + std::string(port) + "'");
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) throw ValueError("database URL: port out of range");
    out.port = static_cast<int>(p);
  }
  if (out.host.empty() && out.dialect != Dialect::kMsSQL)
    throw ValueError(std::string("database URL: no host given for ") + DialectName(out.dialect));
  return out;
}

std::string RedactedUrl(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return url;
  auto at = url.rfind('@');
  if (at == std::string::npos || at < sep) return url;
  auto colon = url.find(':', sep + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace orvane::sql
