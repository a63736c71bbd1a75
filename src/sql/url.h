// Database URLs: scheme "://" user ":" password "@" host ":" port "/" name,
// with an optional "?key=value&..." query. The scheme is a dialect with an
// optional "+driver" suffix ("postgresql+psycopg2", "mysql+pymysql",
// "mssql+pyodbc"); the driver part names a client library of other tools
// and does not change which client this library uses. "sqlite:///path" (or
// "sqlite://" and "sqlite:///:memory:" for an in-memory database) names a
// file. User, password, database name and query values are percent-decoded.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvane::sql {

enum class Dialect { kPostgreSQL, kMySQL, kMsSQL, kSQLite };

struct DatabaseUrl {
  Dialect dialect = Dialect::kSQLite;
  std::string driver;  // the "+driver" part, may be empty
  std::string user;
  std::string password;
  std::string host;
  int port = 0;  // 0: the engine's default
  std::string database;  // for SQLite: the file path
  std::vector<std::pair<std::string, std::string>> query;

  // The value of a query key, or "" when absent.
  std::string QueryValue(const std::string& key) const;
};

// Parses a URL; throws orvane::ValueError saying what is wrong (unknown
// dialect, bad port, missing host...). Messages never contain the password.
DatabaseUrl ParseDatabaseUrl(const std::string& url);

// "postgresql", "mysql", "mssql" or "sqlite".
const char* DialectName(Dialect dialect);

// The URL with the password replaced by "***", for messages.
std::string RedactedUrl(const std::string& url);

}  // namespace orvane::sql
