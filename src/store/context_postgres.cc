// The context store in PostgreSQL: one row (name, body) of a table the
// store creates when it first writes. Writers take a transaction-scoped
// advisory lock, so read-modify-write is serialised across every process
// and machine; readers see the last committed body.
#include <libpq-fe.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_text.h"
#include "store/context_backend.h"

namespace orvane::store {
namespace {

// The advisory lock every writer of every store name takes (one number for
// all names, so first writers of different names do not race to create the
// table either; the number is "orvctx" read as hexadecimal).
constexpr const char* kLockKey = "122537403184248";

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

class PostgresBackend : public TransactionalContextBackend {
 public:
  PostgresBackend(std::string url, std::string key) : url_(std::move(url)), key_(std::move(key)) {}
  ~PostgresBackend() override {
    if (conn_) PQfinish(conn_);
  }

  std::string Describe() const override {
    std::string where = conn_ ? "postgresql://" + std::string(PQhost(conn_)) + ":" + PQport(conn_) + "/" + PQdb(conn_)
                              : std::string("postgresql");
    return where + " table " + kPostgresContextTable;
  }

  ContextFile Read() override {
    Connect();
    Result r = Exec("SELECT body FROM " + std::string(kPostgresContextTable) + " WHERE name = $1",
                    {key_}, /*missing_table_ok=*/true);
    if (!r || PQntuples(r.get()) == 0) return {};
    return ParseContextText(PQgetvalue(r.get(), 0, 0));
  }

 private:
  Map Transact(const Change& change) override {
    Connect();
    const std::string table = kPostgresContextTable;
    Exec("BEGIN", {});
    try {
      Exec(std::string("SELECT pg_advisory_xact_lock(") + kLockKey + ")", {});
      // Under the lock, so concurrent first writers do not race to create it.
      Exec("CREATE TABLE IF NOT EXISTS " + table + " (name text PRIMARY KEY, body text NOT NULL)", {});
      Result got = Exec("SELECT body FROM " + table + " WHERE name = $1", {key_});
      ContextFile current;
      std::string old_text;
      if (PQntuples(got.get()) > 0) {
        old_text = PQgetvalue(got.get(), 0, 0);
        current = ParseContextText(old_text);
      }
      Map values = change(current);
      if (current.source == ContextFile::Source::kUnusable) {
        std::string aside = AsideName(key_);
        Exec("INSERT INTO " + table + " (name, body) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
             {aside, old_text});
      }
      Exec("INSERT INTO " + table + " (name, body) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET body = EXCLUDED.body",
           {key_, DumpJsonPythonStyle(Value(values))});
      Exec("COMMIT", {});
      return values;
    } catch (...) {
      if (conn_ && PQstatus(conn_) == CONNECTION_OK) PQclear(PQexec(conn_, "ROLLBACK"));
      throw;
    }
  }

  [[noreturn]] void Fail(const std::string& why) const {
    throw ConnectionError("context store " + Describe() + ": " + why);
  }

  static std::string Trimmed(const char* msg) {
    std::string s = msg ? msg : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  void Connect() {
    if (conn_) return;
    std::string timeout = std::to_string(kContextConnectTimeoutSeconds);
    const char* keys[] = {"dbname", "connect_timeout", "application_name", "client_encoding", nullptr};
    const char* values[] = {url_.c_str(), timeout.c_str(), "orvaneai", "UTF8", nullptr};
    conn_ = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
    if (!conn_) throw ConnectionError("context store postgresql: out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
      // libpq's message names the host and the reason, never the password.
      std::string why = Trimmed(PQerrorMessage(conn_));
      PQfinish(conn_);
      conn_ = nullptr;
      throw ConnectionError("context store postgresql: cannot connect: " + why);
    }
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }

  // Runs one statement with text parameters. A missing table is an empty
  // store for readers (missing_table_ok: returns null).
  Result Exec(const std::string& sql, const std::vector<std::string>& params, bool missing_table_ok = false) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    Result r(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                          nullptr, 0));
    ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
    const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (missing_table_ok && state && std::string(state) == "42P01") return nullptr;
    Fail(Trimmed(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_)));
  }

  std::string url_;
  std::string key_;
  PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<ContextBackend> MakePostgresContextBackend(const std::string& url, const std::string& key) {
  return std::make_unique<PostgresBackend>(url, key);
}

}  // namespace orvane::store
