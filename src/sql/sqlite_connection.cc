// SQLite, the embedded default. Read-only sessions open the file read-only,
// set query_only and install an authorizer that refuses ATTACH and DETACH;
// a call takes one statement (prepare must leave nothing but blanks and
// comments); a progress handler enforces the statement time limit. Every
// connection runs as SQLite advises for untrusted SQL: defensive mode, no
// fts3_tokenizer() pointers, schema functions untrusted, and a cap on the
// size of any one value (a function that builds a huge value fails at the
// cap instead of running past the time limit). A read-only call that leaves
// a transaction open (BEGIN, SAVEPOINT) is rolled back after it.
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <string>

#include "common/errors.h"
#include "sql/connection.h"
#include "sql/errors.h"
#include "common/cancel.h"

namespace orvane::sql {
namespace {

using Clock = std::chrono::steady_clock;

// The largest string or blob a statement may build (SQLITE_LIMIT_LENGTH).
// SQLite's progress handler is not called inside one function call, so this
// is what bounds randomblob(1e9) and its kin in time and memory.
constexpr int kMaxValueBytes = 64 * 1024 * 1024;

// Read-only sessions: no ATTACH or DETACH (another file could be opened
// for writing), and no PRAGMA that sets a value (query_only = 0 would lift
// the guard), except the catalogue pragmas whose argument is a table name.
int Authorize(void*, int action, const char* arg1, const char* arg2, const char*, const char*) {
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
  if (action == SQLITE_PRAGMA && arg2) {
    static const char* kReadPragmas[] = {"table_info", "table_xinfo", "index_list", "index_info",
                                         "index_xinfo", "foreign_key_list", "foreign_key_check",
                                         "integrity_check", "quick_check", "table_list"};
    for (const char* p : kReadPragmas)
      if (arg1 && sqlite3_stricmp(arg1, p) == 0) return SQLITE_OK;
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

class SQLiteConnection final : public Connection {
 public:
  SQLiteConnection(const DatabaseUrl& url, const DatabaseSettings& settings) : settings_(settings) {
    int flags = SQLITE_OPEN_NOMUTEX;
    bool memory = url.database == ":memory:";
    flags |= (settings.read_only && !memory) ? SQLITE_OPEN_READONLY
                                              : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    int rc = sqlite3_open_v2(url.database.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw OperationalError("could not open the sqlite database '" + url.database + "': " + msg);
    }
    sqlite3_extended_result_codes(db_, 0);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
    if (settings.read_only) {
      Exec("PRAGMA query_only = 1");
      sqlite3_set_authorizer(db_, &Authorize, nullptr);
      sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 0);
    }
    sqlite3_progress_handler(db_, 1000, &SQLiteConnection::Progress, this);
  }

  ~SQLiteConnection() override {
    if (db_) sqlite3_close_v2(db_);
  }

  ResultSet Query(const std::string& sql, long max_rows) override {
    ResultSet out;
    const char* tail = nullptr;
    sqlite3_stmt* stmt = Prepare(sql.c_str(), &tail);
    if (!stmt) return out;
    if (settings_.single_statement && LeftOver(tail)) {
      sqlite3_finalize(stmt);
      throw ProgrammingError("You can only execute one statement at a time.");
    }
    int nf = sqlite3_column_count(stmt);
    for (int c = 0; c < nf; ++c) {
      const char* name = sqlite3_column_name(stmt, c);
      out.columns.emplace_back(name ? name : "");
    }
    StartClock();
    while (true) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        std::string msg = Message(rc);
        sqlite3_finalize(stmt);
        CloseTransaction();
        ThrowFor(rc, msg);
      }
      if (max_rows >= 0 && static_cast<long>(out.rows.size()) >= max_rows) continue;
      std::vector<Value> row;
      row.reserve(nf);
      for (int c = 0; c < nf; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c))); break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(stmt, c)); break;
          case SQLITE_TEXT: {
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            row.emplace_back(std::string(p, sqlite3_column_bytes(stmt, c)));
            break;
          }
          case SQLITE_BLOB: {
            auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
            int n = sqlite3_column_bytes(stmt, c);
            row.emplace_back(Bytes{p ? std::string(p, n) : std::string()});
            break;
          }
          default: row.emplace_back(); break;
        }
      }
      out.rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    CloseTransaction();
    return out;
  }

  void Check(const std::string& sql) override {
    const char* tail = nullptr;
    sqlite3_stmt* stmt = Prepare(sql.c_str(), &tail);
    bool extra = settings_.single_statement && LeftOver(tail);
    sqlite3_finalize(stmt);
    if (extra) throw ProgrammingError("You can only execute one statement at a time.");
  }

  bool Broken() const override { return false; }

  std::string QuoteIdentifier(const std::string& name) const override { return QuoteByDoubling(name, '"'); }

 private:
  static int Progress(void* self) {
    auto* c = static_cast<SQLiteConnection*>(self);
    auto now = Clock::now();
    if (c->deadline_ && now > *c->deadline_) {
      c->timed_out_ = true;
      return 1;
    }
    if (now - c->last_check_ > std::chrono::milliseconds(kCancelPollMillis)) {
      c->last_check_ = now;
      if (CancelRequested()) {
        c->interrupted_ = true;
        return 1;
      }
    }
    return 0;
  }

  void StartClock() {
    timed_out_ = false;
    interrupted_ = false;
    last_check_ = Clock::now();
    if (settings_.statement_timeout_seconds > 0)
      deadline_ = Clock::now() + std::chrono::microseconds(
                                     static_cast<long long>(settings_.statement_timeout_seconds * 1e6));
  }

  std::string Message(int rc) {
    if (timed_out_) {
      char buf[128];
      std::snprintf(buf, sizeof buf,
                    "statement ran past the time limit of %g seconds (statement_timeout_seconds)",
                    settings_.statement_timeout_seconds);
      return buf;
    }
    (void)rc;
    return sqlite3_errmsg(db_);
  }

  [[noreturn]] void ThrowFor(int rc, const std::string& msg) {
    if (interrupted_) ThrowCancelled();
    switch (rc) {
      case SQLITE_CONSTRAINT: throw IntegrityError(msg);
      case SQLITE_MISMATCH: case SQLITE_TOOBIG: case SQLITE_RANGE: throw DataError(msg);
      case SQLITE_ERROR: case SQLITE_AUTH: throw ProgrammingError(msg);
      case SQLITE_INTERRUPT: case SQLITE_BUSY: case SQLITE_LOCKED: case SQLITE_IOERR:
      case SQLITE_CANTOPEN: case SQLITE_FULL: case SQLITE_READONLY:
        throw OperationalError(msg);
      default: throw DatabaseError(msg);
    }
  }

  sqlite3_stmt* Prepare(const char* sql, const char** tail) {
    sqlite3_stmt* stmt = nullptr;
    StartClock();
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, tail);
    if (rc != SQLITE_OK) ThrowFor(rc, Message(rc));
    return stmt;
  }

  // True when text after the first statement holds another statement.
  bool LeftOver(const char* tail) {
    while (tail && *tail) {
      sqlite3_stmt* next = nullptr;
      const char* rest = nullptr;
      int rc = sqlite3_prepare_v2(db_, tail, -1, &next, &rest);
      if (rc != SQLITE_OK) return true;
      if (next) {
        sqlite3_finalize(next);
        return true;
      }
      if (rest == tail) break;
      tail = rest;
    }
    return false;
  }

  // A read-only session holds no transaction between calls: a BEGIN or
  // SAVEPOINT would otherwise keep a lock on the file while the handle
  // lives.
  void CloseTransaction() {
    if (settings_.read_only && !sqlite3_get_autocommit(db_)) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "sqlite error";
      sqlite3_free(err);
      throw OperationalError(msg);
    }
  }

  DatabaseSettings settings_;
  sqlite3* db_ = nullptr;
  std::optional<Clock::time_point> deadline_;
  bool timed_out_ = false;
  bool interrupted_ = false;
  Clock::time_point last_check_;
};

}  // namespace

std::unique_ptr<Connection> OpenSQLite(const DatabaseUrl& url, const DatabaseSettings& settings) {
  return std::make_unique<SQLiteConnection>(url, settings);
}

}  // namespace orvane::sql
