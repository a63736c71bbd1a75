/*
 * Opens one MySQL or PostgreSQL session and runs statements on it inside a transaction that starts
 * with the first statement and ends with Commit() or Rollback(). Each statement passes through
 * InTransaction() and so through Live(), which throws on a closed connection before anything is
 * sent. Both helpers take no lock themselves: the caller must already hold mu_, which also guards
 * the two transaction flags.
 */
#include "dbaccess/host_connection.h"

#include "sql/errors.h"
#include "sql/url.h"

namespace orvane::dbaccess {

std::shared_ptr<HostConnection> HostConnection::Open(Engine engine, const ConnectionSettings& settings,
                                                     const AccessOptions& options) {
  // Tested first because settings.port may still hold its default of 3306 beside the error text.
  if (!settings.port_error.empty()) throw sql::OperationalError(settings.port_error);
  sql::DatabaseUrl url;
  url.dialect = engine == Engine::kMySQL ? sql::Dialect::kMySQL : sql::Dialect::kPostgreSQL;
  url.user = settings.user.value_or("");
  url.password = settings.password.value_or("");
  url.host = settings.host.value_or("");
  url.database = settings.name.value_or("");
  if (settings.port) {
    // The range is tested on the 64-bit value, before the cast: 4294970602 would otherwise narrow
    // to 3306.
    if (*settings.port < 1 || *settings.port > 65535)
      throw sql::OperationalError("invalid port number: " + std::to_string(*settings.port));
    url.port = static_cast<int>(*settings.port);
  }
  sql::DatabaseSettings s;
  // The guards of the flow's handle are not wanted here: the host runs what
  // it chooses and decides what to commit.
  s.read_only = false;
  s.single_statement = false;
  s.statement_timeout_seconds = options.statement_timeout_seconds;
  s.connect_timeout_seconds = options.connect_timeout_seconds;
  // A silently reopened session would have lost the open transaction and the autocommit setting,
  // while the flags here still claimed both.
  s.reconnect = false;
  std::unique_ptr<sql::Connection> conn =
      engine == Engine::kMySQL ? sql::OpenMySQL(url, s) : sql::OpenPostgres(url, s);
  return std::shared_ptr<HostConnection>(new HostConnection(engine, std::move(conn)));
}

sql::Connection& HostConnection::Live() {
  if (!conn_) throw ConnectionClosed("connection already closed");
  return *conn_;
}

sql::Connection& HostConnection::InTransaction() {
  sql::Connection& c = Live();
  if (engine_ == Engine::kMySQL) {
    // The server's session default is automatic commit; turned off before
    // the first statement, so that a statement is kept only on Commit().
    if (!session_ready_) {
      c.Query("SET autocommit=0", 0);
      // Set only once the query has succeeded; if it throws, the next statement tries again.
      session_ready_ = true;
    }
  } else if (!in_transaction_) {
    c.Query("BEGIN", 0);
  }
  // Set before the caller's statement runs, so a statement that fails still leaves a transaction
  // for Rollback() to end.
  in_transaction_ = true;
  return c;
}

sql::ResultSet HostConnection::Execute(const std::string& sql) {
  std::lock_guard<std::mutex> lock(mu_);
  return InTransaction().Query(sql, -1);
}

std::unique_ptr<sql::StoredRows> HostConnection::ExecuteStored(const std::string& sql) {
  std::lock_guard<std::mutex> lock(mu_);
  return InTransaction().QueryStored(sql);
}

sql::ResultSet HostConnection::ExecuteStreamed(const std::string& sql, const sql::RowBatchSink& sink) {
  std::lock_guard<std::mutex> lock(mu_);
  return InTransaction().QueryStreamed(sql, sink);
}

void HostConnection::EndTransaction(const char* statement) {
  std::lock_guard<std::mutex> lock(mu_);
  sql::Connection& c = Live();
  if (!in_transaction_) return;
  // Cleared before the statement is sent: if COMMIT throws, a second call does nothing and the
  // next PostgreSQL statement sends a new BEGIN.
  in_transaction_ = false;
  c.Query(statement, 0);
}

void HostConnection::Commit() { EndTransaction("COMMIT"); }
void HostConnection::Rollback() { EndTransaction("ROLLBACK"); }

void HostConnection::Close() {
  // Declared outside the block so that it outlives the lock. A second Close() moves out a null
  // pointer and disconnects nothing.
  std::unique_ptr<sql::Connection> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = std::move(conn_);
    in_transaction_ = false;
    closed_.store(true);
  }
  // Disconnects (and so discards an open transaction) outside the lock.
}

std::string HostConnection::QuoteIdentifier(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!conn_) throw ConnectionClosed("connection already closed");
  return conn_->QuoteIdentifier(name);
}

}  // namespace orvane::dbaccess
