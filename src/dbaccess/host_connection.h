// A read-write connection handed to a host, with the transaction rules of
// the usual Python drivers: automatic commit is off, the first statement
// opens a transaction, and nothing is kept until Commit(). Closing without
// a commit discards the open transaction.
//
// PostgreSQL runs each Execute text with the simple query protocol (several
// statements in one text are allowed, the last one's rows are returned);
// MySQL runs one statement per text.
//
// Thread-safe: calls are serialised. Every call blocks on the server; the
// Python binding releases the GIL around them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/errors.h"
#include "dbaccess/settings.h"
#include "sql/connection.h"

namespace orvane::dbaccess {

enum class Engine { kMySQL, kPostgreSQL };

class HostConnection {
 public:
  // Opens a connection with these values; absent texts are the client's
  // defaults. Sends no statement. Throws sql::OperationalError when the
  // server cannot be reached or refuses the login, or the port is not
  // usable; messages never carry the password.
  static std::shared_ptr<HostConnection> Open(Engine engine, const ConnectionSettings& settings,
                                              const AccessOptions& options);

  Engine engine() const { return engine_; }

  // Runs one statement text, inside the open transaction (opening one when
  // none is open). Throws a sql::DatabaseError subclass with the server's
  // message; ConnectionClosed when the connection is closed.
  sql::ResultSet Execute(const std::string& sql);
  // Execute with the rows kept in the client's form (for large results
  // read once into another representation).
  std::unique_ptr<sql::StoredRows> ExecuteStored(const std::string& sql);
  // Execute with the rows handed to `sink` in batches while later rows
  // still arrive (sql::Connection::QueryStreamed); returns the statement's
  // columns and affected rows. The sink may run on another thread while
  // this call waits for it.
  sql::ResultSet ExecuteStreamed(const std::string& sql, const sql::RowBatchSink& sink);
  // Ends the open transaction; no-ops when none is open.
  void Commit();
  void Rollback();
  // Disconnects; later calls other than Close() throw. Idempotent.
  void Close();
  // Never waits for a running call (so a caller holding a language lock
  // cannot block the call that needs it to finish).
  bool closed() const { return closed_.load(); }

  std::string QuoteIdentifier(const std::string& name) const;

 private:
  HostConnection(Engine engine, std::unique_ptr<sql::Connection> conn)
      : engine_(engine), conn_(std::move(conn)) {}
  sql::Connection& Live();
  // Live(), with a transaction open (as Execute needs it).
  sql::Connection& InTransaction();
  void EndTransaction(const char* statement);

  Engine engine_;
  mutable std::mutex mu_;
  std::unique_ptr<sql::Connection> conn_;
  std::atomic<bool> closed_{false};
  bool in_transaction_ = false;
  bool session_ready_ = false;
};

// Thrown by calls on a closed connection (Python InterfaceError).
class ConnectionClosed : public orvane::Error {
 public:
  using orvane::Error::Error;
};

}  // namespace orvane::dbaccess
