// The host-facing database functions over one set of connection settings:
// the two connection openers, schema listing and single statements on MySQL
// and PostgreSQL. Each call opens its own connection and closes it before
// it returns (the openers hand theirs to the caller). Failures are printed
// through orvane::PrintLine, one line, with the password masked.
//
// Thread-safe (no shared state); each call blocks on the server.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/value.h"
#include "dbaccess/host_connection.h"
#include "dbaccess/settings.h"
#include "sql/connection.h"

namespace orvane::dbaccess {

// A MySQL connection, or nullptr after printing "Failed to connect to the
// database: " and the reason. Never throws.
std::shared_ptr<HostConnection> OpenMySqlConnection(const ConnectionSettings& settings,
                                                    const AccessOptions& options);

// A PostgreSQL connection, or nullptr after printing "The error '", the
// reason and "' occurred" when the server could not be reached or refused
// the login (sql::OperationalError). Anything else is thrown.
std::shared_ptr<HostConnection> OpenPostgresConnection(const ConnectionSettings& settings,
                                                       const AccessOptions& options);

// Table name -> list of {"name", "type"} maps, tables in the order the
// server lists them, columns in their table's own order. Absent when no
// connection opened (the opener has printed why). A failure while reading
// prints "An error occurred: " and the reason; the map then holds what was
// read before it. Never throws.
//
// MySQL: SHOW TABLES, then SHOW COLUMNS of each table, its name quoted as
// an identifier. PostgreSQL: the tables and views of schema public, and
// their columns from that schema alone, in ordinal order.
std::optional<Map> MySqlSchema(const ConnectionSettings& settings, const AccessOptions& options);
std::optional<Map> PostgresSchema(const ConnectionSettings& settings, const AccessOptions& options);

// Runs one statement text unchanged and commits it. MySQL: its rows (none
// for a statement that returns none). PostgreSQL: its rows when the
// statement returns rows, else absent. Absent, after printing "An error
// occurred while executing the query: " and the reason, when the statement
// or the commit fails (nothing is kept then); absent after the opener's line
// when no connection opened. Never throws.
// Absent is nullptr; the rows stay in the client's form until read.
std::unique_ptr<sql::StoredRows> RunMySqlStatement(const ConnectionSettings& settings,
                                                   const std::string& statement,
                                                   const AccessOptions& options);
// PostgreSQL hands the rows to `sink` in batches while later ones still
// arrive (HostConnection::ExecuteStreamed) and answers true when the
// statement returns rows and it and the commit succeeded; false as above.
// A failed statement's sink may have seen some of its rows.
bool RunPostgresStatement(const ConnectionSettings& settings, const std::string& statement,
                          const AccessOptions& options, const sql::RowBatchSink& sink);

}  // namespace orvane::dbaccess
