// One open connection to an engine, behind one interface per client
// library. Not thread-safe: the Database handle serialises calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/value.h"
#include "sql/settings.h"
#include "sql/url.h"

namespace orvane::sql {

// Rows as the engine's usual Python driver would give them: each value
// already of the Python type (int, Decimal, datetime, bytes, ...).
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  // The engine's type code of each column (PostgreSQL type OID, MySQL
  // field type), when the client reports one; may be empty.
  std::vector<int> type_codes;
  // The table each column comes from, as the client reports it (MySQL's
  // field table name, an alias when the query gave one); may be empty.
  std::vector<std::string> column_tables;
  // Rows a data-changing statement touched, as the engine reports it; -1
  // when it reports none (a statement that returns rows, or unknown).
  long long affected_rows = -1;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Runs one statement under the session's guards (read-only, one
  // statement, time limit) and returns its rows; max_rows < 0 is all rows.
  // Throws a DatabaseError subclass with the engine's message.
  virtual ResultSet Query(const std::string& sql, long max_rows) = 0;

  // Runs several of this library's own catalogue queries in as few round
  // trips as the engine allows; same guards. Default: one by one.
  virtual std::vector<ResultSet> QueryBatch(const std::vector<std::string>& sqls, long max_rows);

  // Has the engine compile the statement without running it. Throws a
  // DatabaseError subclass with the engine's message when it is rejected.
  virtual void Check(const std::string& sql) = 0;

  // True when the last failure left the connection unusable (so the handle
  // re-opens it).
  virtual bool Broken() const = 0;

  // Quotes an identifier for this engine.
  virtual std::string QuoteIdentifier(const std::string& name) const = 0;
};

// `name` between two `quote` characters, each quote inside it doubled: the
// identifier quoting every engine here uses (" for most, ` for MySQL).
std::string QuoteByDoubling(const std::string& name, char quote);

// A text literal for this library's own catalogue queries: ' doubled, and
// \ doubled too where the engine reads backslash escapes (MySQL).
std::string CatalogTextLiteral(const std::string& s, bool backslash_escapes = false);

// Opens a connection for the URL's dialect. Throws OperationalError saying
// which engine and address refused (never the password), ValueError for a
// bad setting.
std::unique_ptr<Connection> OpenConnection(const DatabaseUrl& url, const DatabaseSettings& settings);

// The individual clients (one source file each).
std::unique_ptr<Connection> OpenPostgres(const DatabaseUrl& url, const DatabaseSettings& settings);
std::unique_ptr<Connection> OpenMySQL(const DatabaseUrl& url, const DatabaseSettings& settings);
std::unique_ptr<Connection> OpenOdbc(const DatabaseUrl& url, const DatabaseSettings& settings);
std::unique_ptr<Connection> OpenSQLite(const DatabaseUrl& url, const DatabaseSettings& settings);

}  // namespace orvane::sql
