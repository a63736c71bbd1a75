/*
 * Opens a connection for each call, reads a schema or runs one statement on it, and turns failures
 * into a printed line with an empty, partial or absent result. The schema and statement functions
 * get their connection from the two openers, and a Closer then disconnects on each way out. Where
 * Cancelled has a handler, it comes ahead of the one for std::exception, so that a stop request
 * reaches the caller instead of being printed. The statement functions commit before they report
 * success, so an exception on the way leaves the transaction to be discarded by the close.
 */
#include "dbaccess/operations.h"

#include <exception>
#include <map>

#include "common/console.h"
#include "sql/errors.h"
#include "common/cancel.h"

namespace orvane::dbaccess {
namespace {

// A catalogue value as text (servers may label these columns binary).
std::string Text(const Value& v) {
  // Null becomes the empty text; a number or another type throws, which the schema functions print
  // as a failure while reading.
  if (const auto* s = v.get_if<std::string>()) return *s;
  if (const auto* b = v.get_if<Bytes>()) return b->data;
  if (v.is_none()) return "";
  throw TypeError("unexpected catalogue value of type " + std::string(v.TypeName()));
}

// Finds a column by its exact name, so callers don't depend on its position in the server's reply.
// Throws instead of returning a marker, so the result can be used as an index unchecked.
std::size_t ColumnIndex(const sql::ResultSet& r, std::string_view name) {
  for (std::size_t i = 0; i < r.columns.size(); ++i)
    if (r.columns[i] == name) return i;
  throw sql::ProgrammingError("the server's reply has no column " + std::string(name));
}

Value ColumnEntry(std::string name, std::string type) {
  Map m;
  m.Set("name", Value(std::move(name)));
  m.Set("type", Value(std::move(type)));
  return Value(std::move(m));
}

// Closes the connection when the scope ends, whatever happened.
struct Closer {
  // A reference to the caller's pointer, so a Closer must be declared after that pointer, to be
  // destroyed before it.
  std::shared_ptr<HostConnection>& conn;
  ~Closer() {
    if (conn) conn->Close();
  }
};

constexpr char kPgTables[] =
    "\n                SELECT table_name\n                FROM information_schema.tables\n"
    "                WHERE table_schema = 'public'\n            ";
// Columns of schema public only (a table of the same name elsewhere is
// another table), in each table's own column order.
constexpr char kPgColumns[] =
    "SELECT table_name, column_name, data_type FROM information_schema.columns "
    "WHERE table_schema = 'public' ORDER BY table_name, ordinal_position";

}  // namespace

std::shared_ptr<HostConnection> OpenMySqlConnection(const ConnectionSettings& settings,
                                                    const AccessOptions& options) {
  try {
    return HostConnection::Open(Engine::kMySQL, settings, options);
  } catch (const Cancelled&) {
    throw;  // the user's request to stop is not a failure to report
  } catch (const std::exception& e) {
    PrintLine(Redact(std::string("Failed to connect to the database: ") + e.what(), settings.password));
    return nullptr;
  }
}

std::shared_ptr<HostConnection> OpenPostgresConnection(const ConnectionSettings& settings,
                                                       const AccessOptions& options) {
  try {
    // Only OperationalError is handled here. PostgresSchema() and RunPostgresStatement() make this
    // call inside their own try block, which prints other failures.
    return HostConnection::Open(Engine::kPostgreSQL, settings, options);
  } catch (const sql::OperationalError& e) {
    PrintLine(Redact(std::string("The error '") + e.what() + "' occurred", settings.password));
    return nullptr;
  }
}

std::optional<Map> MySqlSchema(const ConnectionSettings& settings, const AccessOptions& options) {
  std::shared_ptr<HostConnection> conn = OpenMySqlConnection(settings, options);
  if (!conn) return std::nullopt;
  Closer closer{conn};
  Map schema;
  try {
    sql::ResultSet tables = conn->Execute("SHOW TABLES");
    for (const auto& row : tables.rows) {
      std::string table = row.empty() ? "" : Text(row[0]);
      // Entered before its columns are read. If reading the columns of the second of three tables
      // fails, the map holds the first in full, the second with an empty list, and not the third.
      schema.Set(table, Value(List{}));
      sql::ResultSet cols = conn->Execute("SHOW COLUMNS FROM " + conn->QuoteIdentifier(table));
      std::size_t field = ColumnIndex(cols, "Field"), type = ColumnIndex(cols, "Type");
      // Points into the map, so the map must not change while the entries are appended.
      List& entries = schema.Find(table)->AsList();
      for (const auto& c : cols.rows) entries.push_back(ColumnEntry(Text(c[field]), Text(c[type])));
    }
  } catch (const Cancelled&) {
    throw;  // the user's request to stop is not a failure to report
  } catch (const std::exception& e) {
    PrintLine(Redact(std::string("An error occurred: ") + e.what(), settings.password));
  }
  return schema;
}

std::optional<Map> PostgresSchema(const ConnectionSettings& settings, const AccessOptions& options) {
  Map schema;
  std::shared_ptr<HostConnection> conn;
  try {
    // Inside a try block because the opener lets errors other than OperationalError through. Those
    // give an empty map, while a null connection gives an absent one.
    conn = OpenPostgresConnection(settings, options);
  } catch (const Cancelled&) {
    throw;  // the user's request to stop is not a failure to report
  } catch (const std::exception& e) {
    PrintLine(Redact(std::string("An error occurred: ") + e.what(), settings.password));
    return schema;
  }
  if (!conn) return std::nullopt;
  Closer closer{conn};
  try {
    sql::ResultSet tables = conn->Execute(kPgTables);
    sql::ResultSet cols = conn->Execute(kPgColumns);
    // One query fetches the columns of all tables, grouped here by table name. Rows arrive in
    // ordinal order and are appended, so each list keeps it; the order of the result comes from
    // the table query, not from this map.
    std::map<std::string, List> by_table;
    for (const auto& c : cols.rows)
      by_table[Text(c[0])].push_back(ColumnEntry(Text(c[1]), Text(c[2])));
    for (const auto& row : tables.rows) {
      std::string table = Text(row.at(0));
      auto it = by_table.find(table);
      // A table without column rows still appears, with an empty list.
      schema.Set(table, it == by_table.end() ? Value(List{}) : Value(std::move(it->second)));
    }
    // Nothing was changed, so the transaction is simply ended. If this throws, the line is printed
    // but the map is already complete.
    conn->Rollback();
  } catch (const Cancelled&) {
    throw;  // the user's request to stop is not a failure to report
  } catch (const std::exception& e) {
    PrintLine(Redact(std::string("An error occurred: ") + e.what(), settings.password));
  }
  return schema;
}

std::unique_ptr<sql::StoredRows> RunMySqlStatement(const ConnectionSettings& settings,
                                                   const std::string& statement,
                                                   const AccessOptions& options) {
  std::shared_ptr<HostConnection> conn = OpenMySqlConnection(settings, options);
  if (!conn) return nullptr;
  Closer closer{conn};
  try {
    std::unique_ptr<sql::StoredRows> result = conn->ExecuteStored(statement);
    // Comes before the return so that rows are handed out only for a statement that was kept. The
    // rows then outlive the connection, which the Closer ends on return.
    conn->Commit();
    return result;
  } catch (const Cancelled&) {
    throw;  // the user's request to stop is not a failure to report
  } catch (const std::exception& e) {
    PrintLine(Redact(std::string("An error occurred while executing the query: ") + e.what(),
                     settings.password));
    return nullptr;
  }
}

bool RunPostgresStatement(const ConnectionSettings& settings, const std::string& statement,
                          const AccessOptions& options, const sql::RowBatchSink& sink) {
  std::shared_ptr<HostConnection> conn;
  try {
    conn = OpenPostgresConnection(settings, options);
    if (!conn) return false;
    // Inside the try block, so the connection is already closed when a handler below prints.
    Closer closer{conn};
    sql::ResultSet described = conn->ExecuteStreamed(statement, sink);
    conn->Commit();
    // The columns decide, not the rows: a SELECT that matches nothing still describes its columns
    // and gives true, while a plain UPDATE gives false, the same answer as a failure.
    return !described.columns.empty();
  } catch (const Cancelled&) {
    throw;  // the user's request to stop is not a failure to report
  } catch (const std::exception& e) {
    PrintLine(Redact(std::string("An error occurred while executing the query: ") + e.what(),
                     settings.password));
    return false;
  }
}

}  // namespace orvane::dbaccess
