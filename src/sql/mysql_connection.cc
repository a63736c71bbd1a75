// MySQL and MariaDB through MariaDB Connector/C. The connection is opened
// without the multi-statement flag, so the server itself refuses a second
// statement in one call. In a read-only session the server first prepares
// each statement and only one that produces a result set may run: SET,
// transaction control, compound statements, DDL, DML, LOCK, CALL, DO, and
// SELECT ... INTO are refused before they run.
//
// Such a statement runs in a transaction begun READ ONLY. The session's
// read-only default alone would not do: SET STATEMENT tx_read_only = 0 FOR
// SELECT ... lifts it for that one statement, which could then write through
// a sequence (NEXTVAL, SETVAL) or a stored function; once a transaction has
// begun read-only, nothing in it can change that.
//
// The statement can still leave state in the session that no rollback
// undoes: user variables (SELECT @a := 5, a stored function's SET @a or
// SELECT ... INTO @a), LAST_INSERT_ID(n), user locks (GET_LOCK), and session
// variables a stored function sets (the time limit, the time zone, the
// read-only default itself). So that no call can change what a later one
// sees, every call is followed by a reset of the session
// (COM_RESET_CONNECTION: the transaction rolled back, all locks released,
// variables, temporary tables and prepared statements dropped, session
// variables back to the server's defaults).
//
// The settings the statement runs under (the read-only default and the time
// limit) come with it: on MariaDB as SET STATEMENT ... FOR before its text,
// which the server applies to that statement alone (a fixed prefix: what
// follows it can only be the one statement); MySQL has no such clause, so
// there the session's settings are applied again after the reset. The
// commands (begin, statement, reset, and on MySQL the settings) are sent in
// one write and answered in one round trip.
//
// The server's statement time limit is backed by a client-side deadline that
// kills the statement from a second connection (the statement's own SET
// STATEMENT max_statement_time = 0 FOR ... lifts the server's limit, not
// that one).
#include <mysql.h>
#include <errmsg.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/errors.h"
#include "sql/connection.h"
#include "sql/errors.h"
#include "common/cancel.h"
#include "sql/text_values.h"

namespace orvane::sql {
namespace {

using internal::ParseDate;
using internal::ParseDateTime;
using internal::ParseFloat;
using internal::ParseInt;

constexpr unsigned kBinaryCharset = 63;


// How many statement texts (each at most kMaxRememberedTextBytes) a
// connection remembers as producing a result set.
constexpr std::size_t kRememberedTexts = 64;
constexpr std::size_t kMaxRememberedTextBytes = 16 * 1024;

// "[-]hhh:mm:ss[.ffffff]" -> timedelta, as the usual Python driver reads TIME.
Value ParseMysqlTime(std::string_view s) {
  std::string_view body = s;
  int sign = 1;
  if (!body.empty() && body[0] == '-') {
    sign = -1;
    body.remove_prefix(1);
  }
  long h = 0, m = 0, sec = 0, us = 0;
  int n = 0;
  std::string t(body);
  auto dot = t.find('.');
  std::string frac;
  if (dot != std::string::npos) {
    frac = t.substr(dot + 1);
    t = t.substr(0, dot);
  }
  if (std::sscanf(t.c_str(), "%ld:%ld:%ld%n", &h, &m, &sec, &n) != 3 || n != static_cast<int>(t.size()))
    return Value(std::string(s));
  if (!frac.empty()) {
    frac.resize(6, '0');
    us = std::strtol(frac.c_str(), nullptr, 10);
  }
  return Value(internal::NormalizeTimeDelta(0, sign * static_cast<long double>(h * 3600 + m * 60 + sec),
                                            sign * static_cast<long double>(us)));
}

Value Convert(const MYSQL_FIELD& f, const char* s, unsigned long len) {
  std::string_view v(s, len);
  switch (f.type) {
    case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_LONG: case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_YEAR:
      if (auto i = ParseInt(v)) return Value(*i);
      return Value(Decimal{std::string(v)});
    case MYSQL_TYPE_DECIMAL: case MYSQL_TYPE_NEWDECIMAL: return Value(Decimal{std::string(v)});
    case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE: return Value(ParseFloat(v));
    case MYSQL_TYPE_DATE: case MYSQL_TYPE_NEWDATE:
      if (auto d = ParseDate(v)) return Value(*d);
      return Value(std::string(v));  // zero dates stay text
    case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_TIMESTAMP:
      if (auto d = ParseDateTime(v, false)) return Value(*d);
      return Value(std::string(v));
    case MYSQL_TYPE_TIME: return ParseMysqlTime(v);
    case MYSQL_TYPE_BIT: case MYSQL_TYPE_GEOMETRY: return Value(Bytes{std::string(v)});
    case MYSQL_TYPE_JSON: return Value(std::string(v));
    case MYSQL_TYPE_TINY_BLOB: case MYSQL_TYPE_MEDIUM_BLOB: case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: case MYSQL_TYPE_STRING: case MYSQL_TYPE_VAR_STRING: case MYSQL_TYPE_VARCHAR:
      if (f.charsetnr == kBinaryCharset) return Value(Bytes{std::string(v)});
      return Value(std::string(v));
    default: return Value(std::string(v));
  }
}

class MySQLConnection final : public Connection {
 public:
  MySQLConnection(const DatabaseUrl& url, const DatabaseSettings& settings)
      : settings_(settings), url_(url) {
    conn_ = mysql_init(nullptr);
    if (!conn_) throw OperationalError("mysql: out of memory");
    // Non-blocking calls let a waiting statement notice Ctrl-C.
    mysql_optionsv(conn_, MYSQL_OPT_NONBLOCK, 0);
    unsigned timeout = static_cast<unsigned>(settings.connect_timeout_seconds);
    mysql_optionsv(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_optionsv(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned no = 0;
    mysql_optionsv(conn_, MYSQL_OPT_LOCAL_INFILE, &no);
    my_bool reconnect = 0;
    mysql_optionsv(conn_, MYSQL_OPT_RECONNECT, &reconnect);
    // libmariadb takes "localhost" as the local socket; the URL means TCP.
    std::string host = url.host == "localhost" ? "127.0.0.1" : url.host;
    // A schema setting names the default database of the session, so that
    // unqualified names in queries find the tables the schema text lists.
    const std::string& database = settings.schema.empty() ? url.database : settings.schema;
    if (!mysql_real_connect(conn_, host.c_str(), url.user.c_str(), url.password.c_str(),
                            database.empty() ? nullptr : database.c_str(),
                            url.port ? url.port : 3306, nullptr, 0)) {
      std::string msg = mysql_error(conn_);
      mysql_close(conn_);
      conn_ = nullptr;
      throw OperationalError("could not connect to the mysql database at " + url.host + ":" +
                             std::to_string(url.port ? url.port : 3306) + ": " + msg);
    }
    mariadb_ = std::string(mysql_get_server_info(conn_)).find("MariaDB") != std::string::npos;
    std::vector<std::string> settings_list = SettingAssignments();
    for (const std::string& a : settings_list)
      session_settings_ += (session_settings_.empty() ? "SET SESSION " : ", SESSION ") + a;
    if (mariadb_ && settings.read_only) {
      for (const std::string& a : settings_list)
        statement_settings_ += (statement_settings_.empty() ? "SET STATEMENT " : ", ") + a;
      statement_settings_ += " FOR ";
    }
    if (!session_settings_.empty()) Exec(session_settings_.c_str());
    if (settings.read_only) WarnAboutPowerfulLogin();
  }

  ~MySQLConnection() override {
    if (conn_) mysql_close(conn_);
  }

  ResultSet Query(const std::string& sql, long max_rows) override {
    if (!settings_.read_only) {
      StartDeadline();
      if (RealQuery(sql)) Fail();
      return Collect(max_rows, /*waiting=*/true);
    }
    RefuseUnlessReadsRows(sql);
    StartDeadline();
    // The whole call leaves in one write and is answered in one round trip:
    // separate commands (never one multi-statement text, so nothing in the
    // statement's text can reach the commands around it). The reset (and
    // the settings) run whatever the statement did, failed or not.
    static const std::string kBegin = "START TRANSACTION READ ONLY";
    const bool per_statement = !statement_settings_.empty();
    std::string statement;
    if (per_statement) {
      statement.reserve(statement_settings_.size() + sql.size());
      statement.append(statement_settings_).append(sql);
    }
    const std::string& text = per_statement ? statement : sql;
    if (mysql_send_query(conn_, kBegin.data(), kBegin.size()) || mysql_send_query(conn_, text.data(), text.size()) ||
        SendReset() ||
        (!per_statement && mysql_send_query(conn_, session_settings_.data(), session_settings_.size()))) {
      // A failed write leaves the replies out of step: the handle opens a
      // new connection (the server rolls back and drops the old session).
      broken_ = true;
      Fail();
    }
    // The begin fails only by a kill (there is no transaction it could
    // conflict with), and the statement runs right after it whatever its
    // reply: no kill (Ctrl-C, the client deadline) goes out
    // before that reply is in, so the statement never runs outside the
    // read-only transaction. The begin answers at once.
    holding_kills_ = true;
    Reply begin = ReadReply(nullptr, 0);
    holding_kills_ = false;
    ResultSet out;
    Reply got = ReadReply(&out, max_rows);
    Reply reset = ReadReply(nullptr, 0);
    Reply applied = per_statement ? Reply{} : ReadReply(nullptr, 0);
    // A kill that landed on the reset or the settings leaves them undone:
    // once more, on their own.
    if (!broken_ && (reset.failed || applied.failed)) Restore();
    if (interrupted_) {
      interrupted_ = false;
      ThrowCancelled();
    }
    if (begin.failed) ThrowReply(begin);
    if (got.failed) ThrowReply(got);
    return out;
  }

  std::vector<ResultSet> QueryBatch(const std::vector<std::string>& sqls, long max_rows) override {
    // Only this library's own catalogue queries come here: the multi-
    // statement option is switched on for this call alone.
    std::string joined;
    for (const auto& s : sqls) joined += s + ";";
    Begin();
    if (mysql_set_server_option(conn_, MYSQL_OPTION_MULTI_STATEMENTS_ON)) Fail();
    std::vector<ResultSet> out;
    bool failed = mysql_real_query(conn_, joined.data(), joined.size()) != 0;
    std::string error;
    unsigned err_no = 0;
    std::string state;
    if (failed) {
      error = mysql_error(conn_);
      err_no = mysql_errno(conn_);
      state = mysql_sqlstate(conn_);
    } else {
      while (true) {
        out.push_back(Collect(max_rows));
        int next = mysql_next_result(conn_);
        if (next == -1) break;
        if (next > 0) {
          error = mysql_error(conn_);
          err_no = mysql_errno(conn_);
          state = mysql_sqlstate(conn_);
          break;
        }
      }
    }
    mysql_set_server_option(conn_, MYSQL_OPTION_MULTI_STATEMENTS_OFF);
    End();
    if (!error.empty()) Throw(err_no, state, error);
    return out;
  }

  void Check(const std::string& sql) override {
    if (Prepare(sql) > 0) RememberReadsRows(sql);
  }

  bool Broken() const override { return broken_; }

  std::string QuoteIdentifier(const std::string& name) const override { return QuoteByDoubling(name, '`'); }

 private:
  // The server's own classification: the statement is prepared (not run),
  // and one that would produce no result set is refused.
  void RefuseUnlessReadsRows(const std::string& sql) {
    // Whether a text produces a result set follows from its statement kind
    // alone, so a text seen to produce one (by Check, or an earlier call)
    // need not be prepared again.
    if (std::find(reads_rows_.begin(), reads_rows_.end(), sql) != reads_rows_.end()) return;
    if (Prepare(sql) > 0) {
      RememberReadsRows(sql);
      return;
    }
    throw ProgrammingError(
        "only a statement that returns rows may run here (SELECT, WITH, VALUES, SHOW, EXPLAIN, "
        "...); this one returns none (SET, transaction control, compound statements, data or "
        "schema changes, LOCK, CALL, DO and SELECT ... INTO are refused)");
  }

  void RememberReadsRows(const std::string& sql) {
    if (sql.size() > kMaxRememberedTextBytes) return;
    if (reads_rows_.size() >= kRememberedTexts) reads_rows_.pop_front();
    reads_rows_.push_back(sql);
  }

  // Prepares the statement and returns how many columns its result has.
  // Throws the engine's error when it is rejected.
  unsigned Prepare(const std::string& sql) {
    MYSQL_STMT* stmt = mysql_stmt_init(conn_);
    if (!stmt) Fail();
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size())) {
      std::string msg = mysql_stmt_error(stmt);
      unsigned no = mysql_stmt_errno(stmt);
      std::string state = mysql_stmt_sqlstate(stmt);
      mysql_stmt_close(stmt);
      broken_ = no == CR_SERVER_GONE_ERROR || no == CR_SERVER_LOST;
      Throw(no, state, msg);
    }
    unsigned fields = mysql_stmt_field_count(stmt);
    mysql_stmt_close(stmt);
    return fields;
  }

  // Logs a warning when the login holds privileges that no read-only
  // transaction bounds: reading and writing the server's files (FILE: LOAD
  // DATA, SELECT ... INTO OUTFILE), SUPER, SHUTDOWN.
  void WarnAboutPowerfulLogin() {
    const char* q =
        "SELECT GROUP_CONCAT(PRIVILEGE_TYPE ORDER BY PRIVILEGE_TYPE SEPARATOR ', '), CURRENT_USER() "
        "FROM information_schema.USER_PRIVILEGES WHERE PRIVILEGE_TYPE IN ('SUPER', 'FILE', 'SHUTDOWN') "
        "AND GRANTEE = CONCAT('''', SUBSTRING_INDEX(CURRENT_USER(), '@', 1), '''@''', "
        "SUBSTRING_INDEX(CURRENT_USER(), '@', -1), '''')";
    if (mysql_query(conn_, q)) return;
    MYSQL_RES* res = mysql_store_result(conn_);
    if (!res) return;
    MYSQL_ROW row = mysql_fetch_row(res);
    if (row && row[0] && *row[0])
      Log("orvaneai.query_flow.custom_sql", LogLevel::kWarning,
          std::string("mysql: the login '") + (row[1] ? row[1] : "") + "' holds " + row[0] +
              ": model-written SQL should run as a login that can only read (see docs/sql.md)");
    mysql_free_result(res);
  }

  // The settings statements run under, as assignments ("name = value"):
  // the read-only default (a read-only handle) and the statement time limit.
  std::vector<std::string> SettingAssignments() const {
    std::vector<std::string> out;
    unsigned long version = mysql_get_server_version(conn_);
    if (settings_.read_only) {
      // MariaDB names it transaction_read_only from 11.1, MySQL from 5.7.20
      // (and only so from 8.0); the old name stays in MariaDB.
      bool new_name = mariadb_ ? version >= 110100 : version >= 50720;
      out.emplace_back(new_name ? "transaction_read_only = 1" : "tx_read_only = 1");
    }
    if (settings_.statement_timeout_seconds > 0) {
      char buf[64];
      if (mariadb_)
        std::snprintf(buf, sizeof buf, "max_statement_time = %.3f", settings_.statement_timeout_seconds);
      else
        std::snprintf(buf, sizeof buf, "max_execution_time = %ld",
                      static_cast<long>(std::ceil(settings_.statement_timeout_seconds * 1000)));
      out.emplace_back(buf);
    }
    return out;
  }

  // Queues COM_RESET_CONNECTION behind the commands already sent, its reply
  // read like theirs (an OK packet). mysql_reset_connection would wait for
  // its own reply; this is the connection's command path that
  // mysql_send_query takes too. Non-zero when the write failed.
  int SendReset() {
    return conn_->methods->db_command(conn_, COM_RESET_CONNECTION, "", 0, /*skip_check=*/1, nullptr);
  }

  // Resets the session and applies its settings again, waiting for each;
  // when either fails the connection is given up (the handle opens a new
  // one, whose session starts clean).
  void Restore() {
    if (mysql_reset_connection(conn_) == 0 && mysql_query(conn_, session_settings_.c_str()) == 0) return;
    broken_ = true;
  }

  void StartDeadline() {
    timed_out_ = false;
    deadline_ = ClientDeadline(settings_.statement_timeout_seconds);
  }

  [[noreturn]] void Throw(unsigned no, const std::string& state, const std::string& msg) {
    if (no == CR_SERVER_GONE_ERROR || no == CR_SERVER_LOST || no == 2055) {
      broken_ = true;
      throw OperationalError(msg);
    }
    // 1969 (MariaDB) and 3024 (MySQL): the statement time limit.
    if (no == 1969 || no == 3024) throw OperationalError(msg);
    if (no == 1064 || no == 1146 || no == 1054 || no == 1149) throw ProgrammingError(msg);
    ThrowForSqlState(state, msg);
  }

  // Turns the status bits of a non-blocking call into a wait on the socket,
  // checking about every kCancelPollMillis whether the user asked to
  // stop; then the statement is killed from a second connection and its
  // failure still awaited.
  int Await(int status) {
    auto start = std::chrono::steady_clock::now();
    while (true) {
      pollfd p{static_cast<int>(mysql_get_socket(conn_)), 0, 0};
      if (status & MYSQL_WAIT_READ) p.events |= POLLIN;
      if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
      if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
      int wait = kCancelPollMillis;
      if (status & MYSQL_WAIT_TIMEOUT) {
        long left = static_cast<long>(mysql_get_timeout_value_ms(conn_)) -
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (left <= 0) return MYSQL_WAIT_TIMEOUT;
        wait = std::min<long>(wait, left);
      }
      int r = poll(&p, 1, wait);
      if (r < 0 && errno != EINTR) return MYSQL_WAIT_EXCEPT;
      if (r > 0) {
        int ready = 0;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
        if (p.revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
        if (p.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
        return ready ? ready : (status & ~MYSQL_WAIT_TIMEOUT);
      }
      if (holding_kills_) {
        // See Query: the kill waits for the begin's reply.
      } else if (!interrupted_ && CancelRequested()) {
        interrupted_ = true;
        KillQuery();
      } else if (!timed_out_ && deadline_ && std::chrono::steady_clock::now() > *deadline_) {
        timed_out_ = true;
        KillQuery();
      }
    }
  }

  int RealQuery(const std::string& sql) {
    int err = 0;
    int st = mysql_real_query_start(&err, conn_, sql.data(), sql.size());
    while (st) st = mysql_real_query_cont(&err, conn_, Await(st));
    return err;
  }

  // Reads the reply to a command sent with mysql_send_query; non-zero on
  // failure (as mysql_real_query).
  int ReadQueryResult() {
    my_bool err = 0;
    int st = mysql_read_query_result_start(&err, conn_);
    while (st) st = mysql_read_query_result_cont(&err, conn_, Await(st));
    return err;
  }

  MYSQL_RES* StoreResult() {
    MYSQL_RES* res = nullptr;
    int st = mysql_store_result_start(&res, conn_);
    while (st) st = mysql_store_result_cont(&res, conn_, Await(st));
    return res;
  }

  // The reply to one command of a sent batch: its failure, if any.
  struct Reply {
    bool failed = false;
    unsigned no = 0;
    std::string state, msg;
  };

  // Reads the next reply of a batch sent with mysql_send_query; with rows,
  // collects its result set (up to max_rows), else drops any. Nothing is
  // read once the connection is broken.
  Reply ReadReply(ResultSet* rows, long max_rows) {
    Reply r;
    if (broken_) {
      r.failed = true;
      r.no = CR_SERVER_LOST;
      r.msg = "Lost connection to server during query";
      r.state = "HY000";
      return r;
    }
    bool ok = ReadQueryResult() == 0;
    if (ok) {
      if (rows) {
        ok = CollectInto(*rows, max_rows);
      } else if (mysql_field_count(conn_) != 0) {
        MYSQL_RES* res = StoreResult();
        if (res) mysql_free_result(res);
        ok = res != nullptr;
      }
    }
    if (!ok) {
      r.failed = true;
      r.no = mysql_errno(conn_);
      r.state = mysql_sqlstate(conn_);
      r.msg = mysql_error(conn_);
      if (r.no == CR_SERVER_GONE_ERROR || r.no == CR_SERVER_LOST || r.no == 2055) broken_ = true;
    }
    return r;
  }

  [[noreturn]] void ThrowReply(const Reply& r) {
    if (timed_out_) {
      timed_out_ = false;
      throw OperationalError(TimeLimitMessage());
    }
    Throw(r.no, r.state, r.msg);
  }

  std::string TimeLimitMessage() const {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "Query execution was interrupted (the time limit of %g seconds, statement_timeout_seconds)",
                  settings_.statement_timeout_seconds);
    return buf;
  }

  void KillQuery() {
    MYSQL* killer = mysql_init(nullptr);
    if (!killer) return;
    unsigned timeout = static_cast<unsigned>(settings_.connect_timeout_seconds);
    mysql_optionsv(killer, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    std::string host = url_.host == "localhost" ? "127.0.0.1" : url_.host;
    if (mysql_real_connect(killer, host.c_str(), url_.user.c_str(), url_.password.c_str(), nullptr,
                           url_.port ? url_.port : 3306, nullptr, 0)) {
      std::string kill = "KILL QUERY " + std::to_string(mysql_thread_id(conn_));
      mysql_query(killer, kill.c_str());
    }
    mysql_close(killer);
  }

  [[noreturn]] void Fail() {
    if (interrupted_) {
      interrupted_ = false;
      End();
      ThrowCancelled();
    }
    std::string msg = mysql_error(conn_);
    unsigned no = mysql_errno(conn_);
    std::string state = mysql_sqlstate(conn_);
    if (no != CR_SERVER_GONE_ERROR && no != CR_SERVER_LOST) End();
    if (timed_out_) {
      timed_out_ = false;
      throw OperationalError(TimeLimitMessage());
    }
    Throw(no, state, msg);
  }

  void Exec(const char* sql) {
    if (mysql_query(conn_, sql)) {
      std::string msg = mysql_error(conn_);
      Throw(mysql_errno(conn_), mysql_sqlstate(conn_), msg);
    }
    if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
  }

  // Opens the read-only transaction of this library's own catalogue
  // queries, with the session's settings applied first (a call's reset
  // left the server's defaults); one round trip.
  void Begin() {
    if (!settings_.read_only) return;
    static const std::string kBegin = "START TRANSACTION READ ONLY";
    if (mysql_send_query(conn_, session_settings_.data(), session_settings_.size()) ||
        mysql_send_query(conn_, kBegin.data(), kBegin.size())) {
      broken_ = true;
      Fail();
    }
    bool applied = mysql_read_query_result(conn_) == 0;
    std::string msg = applied ? "" : mysql_error(conn_);
    unsigned no = applied ? 0 : mysql_errno(conn_);
    std::string state = applied ? "" : mysql_sqlstate(conn_);
    bool begun = mysql_read_query_result(conn_) == 0;
    if (!applied) Throw(no, state, msg);
    if (!begun) Fail();
  }

  // Ends the read-only transaction and releases user locks (GET_LOCK).
  // Both commands are sent before either reply is read: one round trip.
  void End() {
    if (!settings_.read_only || broken_) return;
    static const std::string kRollback = "ROLLBACK", kRelease = "DO RELEASE_ALL_LOCKS()";
    bool sent_rollback = mysql_send_query(conn_, kRollback.data(), kRollback.size()) == 0;
    bool sent_release = sent_rollback && mysql_send_query(conn_, kRelease.data(), kRelease.size()) == 0;
    if (sent_rollback) mysql_read_query_result(conn_);
    if (sent_release) mysql_read_query_result(conn_);
  }

  ResultSet Collect(long max_rows, bool waiting = false) {
    ResultSet out;
    MYSQL_RES* res = waiting ? StoreResult() : mysql_store_result(conn_);
    if (waiting && interrupted_) {
      if (res) mysql_free_result(res);
      Fail();
    }
    if (!res) {
      if (mysql_field_count(conn_) != 0) Fail();
      out.affected_rows = static_cast<long long>(mysql_affected_rows(conn_));
      return out;
    }
    TakeRows(res, max_rows, out);
    return out;
  }

  // Collect for a reply read with ReadQueryResult; false when reading the
  // rows failed (the error is on the connection). After Ctrl-C the rows are
  // dropped: the call ends as cancelled.
  bool CollectInto(ResultSet& out, long max_rows) {
    MYSQL_RES* res = StoreResult();
    if (!res) {
      if (mysql_field_count(conn_) != 0) return false;
      out.affected_rows = static_cast<long long>(mysql_affected_rows(conn_));
      return true;
    }
    if (interrupted_) mysql_free_result(res);
    else TakeRows(res, max_rows, out);
    return true;
  }

  // Converts res's rows (up to max_rows, < 0: all) into out, and frees res.
  static void TakeRows(MYSQL_RES* res, long max_rows, ResultSet& out) {
    unsigned nf = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    out.columns.reserve(nf);
    out.type_codes.reserve(nf);
    for (unsigned c = 0; c < nf; ++c) {
      out.columns.emplace_back(fields[c].name);
      out.type_codes.push_back(static_cast<int>(fields[c].type));
      out.column_tables.emplace_back(fields[c].table ? fields[c].table : "");
    }
    my_ulonglong nrows = mysql_num_rows(res);
    if (max_rows >= 0 && nrows > static_cast<my_ulonglong>(max_rows)) nrows = max_rows;
    out.rows.reserve(nrows);
    MYSQL_ROW row;
    while (out.rows.size() < nrows && (row = mysql_fetch_row(res))) {
      unsigned long* lengths = mysql_fetch_lengths(res);
      std::vector<Value> values;
      values.reserve(nf);
      for (unsigned c = 0; c < nf; ++c) {
        if (!row[c]) values.emplace_back();
        else values.push_back(Convert(fields[c], row[c], lengths[c]));
      }
      out.rows.push_back(std::move(values));
    }
    mysql_free_result(res);
  }

  DatabaseSettings settings_;
  DatabaseUrl url_;
  MYSQL* conn_ = nullptr;
  bool interrupted_ = false;
  bool mariadb_ = false;
  bool broken_ = false;
  bool timed_out_ = false;
  bool holding_kills_ = false;  // see Query
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::deque<std::string> reads_rows_;  // texts known to produce a result set
  // SettingAssignments() as SET SESSION, and (MariaDB, read-only) as the
  // SET STATEMENT ... FOR prefix of every statement; built at connect.
  std::string session_settings_, statement_settings_;
};

}  // namespace

std::unique_ptr<Connection> OpenMySQL(const DatabaseUrl& url, const DatabaseSettings& settings) {
  return std::make_unique<MySQLConnection>(url, settings);
}

}  // namespace orvane::sql
