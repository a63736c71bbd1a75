// PostgreSQL through libpq. A read-only call is one pipeline, sent in one
// write and answered in one round trip: BEGIN READ ONLY, the statement (the
// extended query protocol takes exactly one), ROLLBACK and DISCARD ALL, then
// one sync. Whatever the statement set (SET, RESET, SET ROLE, SET SESSION
// AUTHORIZATION, set_config) is undone by the rollback, DISCARD ALL then
// releases any advisory lock it took and puts every setting back to the
// session's start-up value, and the next call opens its own read-only
// transaction again, so no state a statement can leave lifts the guard. A
// check (parse only) is the same one pipeline with the statement prepared
// unnamed instead of run.
//
// DISCARD ALL is a utility statement: unlike SELECT pg_advisory_unlock_all()
// the server neither analyses nor plans it, which makes it the cheaper
// release. It runs outside any transaction block (right after the ROLLBACK,
// in a transaction of its own within the pipeline). When it fails or does not
// run (an earlier failure skipped it), one more round trip rolls back and
// releases the locks.
//
// Statements always go unnamed, though the server would skip the parse and
// plan of a text it holds prepared: prepared statements outlive a rollback,
// and a statement can drop or replace them under any name (DEALLOCATE and
// PREPARE from a function that runs SQL of its own), so a named one could
// answer a later question with another query's rows. Verifying them after
// every call (reading pg_prepared_statement(), whose from_sql marks the
// ones SQL made, in the statement that releases the locks) costs the server
// more than the parse and plan it saves for small queries, and DISCARD ALL
// would drop them anyway.
//
// The session also defaults to read-only, and its start-up packet pins the
// statement time limit, DateStyle and IntervalStyle (the converters read ISO
// dates and "postgres" intervals) and the search path of the handle's
// schema. A client-side deadline cancels a statement that outlives the time
// limit by more than a grace period. COPY is refused: a connection that
// enters a copy mode is closed.
#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <chrono>
#include <optional>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/console.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "sql/connection.h"
#include "sql/errors.h"
#include "sql/postgres_row_stream.h"
#include "common/cancel.h"
#include "sql/text_values.h"
#include "common/json_parse.h"

namespace orvane::sql {
namespace {

using internal::ParseDate;
using internal::ParseDateTime;
using internal::ParseFloat;
using internal::ParseInt;
using internal::ParseTime;


// Type OIDs from the server's catalogue (stable across versions).
enum : Oid {
  kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kJson = 114,
  kFloat4 = 700, kFloat8 = 701, kNumeric = 1700, kDate = 1082, kTime = 1083, kTimeTz = 1266,
  kTimestamp = 1114, kTimestampTz = 1184, kInterval = 1186, kJsonb = 3802,
};


// "\x0a0b..." (hex output, the default since 9.0) -> bytes.
Value ParseBytea(const char* s, int len) {
  std::string out;
  if (len >= 2 && s[0] == '\\' && s[1] == 'x') {
    out.reserve((len - 2) / 2);
    auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (int i = 2; i + 1 < len; i += 2) out += static_cast<char>(hex(s[i]) * 16 + hex(s[i + 1]));
    return Value(Bytes{std::move(out)});
  }
  std::size_t n = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(s), &n);
  if (raw) {
    out.assign(reinterpret_cast<char*>(raw), n);
    PQfreemem(raw);
  }
  return Value(Bytes{std::move(out)});
}

// Interval text in the default "postgres" style, as timedelta (a year is
// 365 days and a month 30, as the usual Python driver counts them).
Value ParseInterval(std::string_view s) {
  long double days = 0, seconds = 0;
  std::size_t pos = 0;
  auto skip = [&] {
    while (pos < s.size() && s[pos] == ' ') ++pos;
  };
  while (skip(), pos < s.size()) {
    std::size_t start = pos;
    if (s[pos] == '-' || s[pos] == '+') ++pos;
    while (pos < s.size() && (std::isdigit(static_cast<unsigned char>(s[pos])) || s[pos] == '.')) ++pos;
    std::string_view num = s.substr(start, pos - start);
    if (pos < s.size() && s[pos] == ':') {
      // [-]hh:mm:ss[.ffffff]
      std::size_t end = s.find(' ', start);
      std::string_view clock = s.substr(start, end == std::string_view::npos ? s.npos : end - start);
      pos = start + clock.size();
      int sign = 1;
      if (!clock.empty() && (clock[0] == '-' || clock[0] == '+')) {
        if (clock[0] == '-') sign = -1;
        clock.remove_prefix(1);
      }
      long double parts[3] = {0, 0, 0};
      int k = 0;
      std::size_t p = 0;
      while (k < 3 && p <= clock.size()) {
        std::size_t c = clock.find(':', p);
        std::string part(clock.substr(p, c == std::string_view::npos ? clock.npos : c - p));
        parts[k++] = std::strtold(part.c_str(), nullptr);
        if (c == std::string_view::npos) break;
        p = c + 1;
      }
      seconds += sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
      continue;
    }
    skip();
    std::size_t ustart = pos;
    while (pos < s.size() && s[pos] != ' ') ++pos;
    std::string_view unit = s.substr(ustart, pos - ustart);
    long double v = std::strtold(std::string(num).c_str(), nullptr);
    if (unit.rfind("year", 0) == 0) days += v * 365;
    else if (unit.rfind("mon", 0) == 0) days += v * 30;
    else if (unit.rfind("day", 0) == 0) days += v;
    else return Value(std::string(s));
  }
  return Value(internal::NormalizeTimeDelta(days, seconds, 0));
}

Value Convert(Oid type, const char* s, int len);

bool HasHugeUnsigned(const nlohmann::ordered_json& j) {
  if (j.is_number_unsigned())
    return j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX);
  if (j.is_structured())
    for (const auto& e : j)
      if (HasHugeUnsigned(e)) return true;
  return false;
}

// A json value as the shared converter gives it, except that integers above
// 2^63-1 (which a 64-bit signed value cannot hold) stay exact as Decimal
// instead of wrapping.
Value JsonValueExact(const nlohmann::ordered_json& j) {
  if (!HasHugeUnsigned(j)) return ValueFromJson(j);
  if (j.is_number_unsigned()) return Value(Decimal{std::to_string(j.get<std::uint64_t>())});
  if (j.is_array()) {
    List out;
    for (const auto& e : j) out.push_back(JsonValueExact(e));
    return Value(std::move(out));
  }
  Map out;
  for (const auto& [k, e] : j.items()) out.Set(k, JsonValueExact(e));
  return Value(std::move(out));
}

// Element type of the array types the usual Python driver turns into lists.
Oid ArrayElement(Oid type) {
  switch (type) {
    case 1000: return kBool;
    case 1001: return kBytea;
    case 1005: return kInt2;
    case 1007: return kInt4;
    case 1016: return kInt8;
    case 1028: return kOid;
    case 1021: return kFloat4;
    case 1022: return kFloat8;
    case 1231: return kNumeric;
    case 1182: return kDate;
    case 1183: return kTime;
    case 1115: return kTimestamp;
    case 1185: return kTimestampTz;
    case 1187: return kInterval;
    case 1009: case 1015: case 1014: case 1003: case 2951: return 25;  // text-like, uuid
    default: return 0;
  }
}

// Parses an array literal ("{1,2}", "{{a,\"b c\"},{NULL,d}}") into nested
// lists; pos is at the opening brace. Returns false on malformed text.
bool ParseArray(std::string_view s, std::size_t& pos, Oid element, List& out) {
  if (pos >= s.size() || s[pos] != '{') return false;
  ++pos;
  if (pos < s.size() && s[pos] == '}') {
    ++pos;
    return true;
  }
  while (pos < s.size()) {
    if (s[pos] == '{') {
      List inner;
      if (!ParseArray(s, pos, element, inner)) return false;
      out.push_back(Value(std::move(inner)));
    } else {
      std::string item;
      bool quoted = false;
      if (s[pos] == '"') {
        quoted = true;
        ++pos;
        while (pos < s.size() && s[pos] != '"') {
          if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
          item += s[pos++];
        }
        if (pos >= s.size()) return false;
        ++pos;
      } else {
        while (pos < s.size() && s[pos] != ',' && s[pos] != '}') item += s[pos++];
      }
      if (!quoted && item == "NULL") out.push_back(Value());
      else out.push_back(Convert(element, item.data(), static_cast<int>(item.size())));
    }
    if (pos >= s.size()) return false;
    if (s[pos] == ',') {
      ++pos;
      continue;
    }
    if (s[pos] == '}') {
      ++pos;
      return true;
    }
    return false;
  }
  return false;
}

Value Convert(Oid type, const char* s, int len) {
  std::string_view v(s, len);
  if (Oid element = ArrayElement(type)) {
    List out;
    std::size_t pos = 0;
    // Arrays with explicit bounds ("[0:1]={...}") stay text.
    if (ParseArray(v, pos, element, out) && pos == v.size()) return Value(std::move(out));
    return Value(std::string(v));
  }
  switch (type) {
    case kInt2: case kInt4: case kInt8: case kOid:
      if (auto i = ParseInt(v)) return Value(*i);
      return Value(Decimal{std::string(v)});
    case kBool: return Value(len > 0 && s[0] == 't');
    case kFloat4: case kFloat8: return Value(ParseFloat(v));
    case kNumeric: return Value(Decimal{std::string(v)});
    case kDate:
      if (auto d = ParseDate(v)) return Value(*d);
      // Infinite dates become date.max and date.min, as the usual driver gives them.
      if (v == "infinity") return Value(Date{9999, 12, 31});
      if (v == "-infinity") return Value(Date{1, 1, 1});
      break;
    case kTime:
      if (auto t = ParseTime(v, false)) return Value(*t);
      break;
    case kTimeTz:
      if (auto t = ParseTime(v, true)) return Value(*t);
      break;
    case kTimestamp: case kTimestampTz: {
      bool tz = type == kTimestampTz;
      if (auto t = ParseDateTime(v, tz)) return Value(*t);
      if (v == "infinity" || v == "-infinity") {
        DateTime dt;
        if (v[0] == 'i') dt = DateTime{{9999, 12, 31}, {23, 59, 59, 999999, std::nullopt}};
        if (tz) dt.time.utc_offset_seconds = 0;
        return Value(dt);
      }
      break;
    }
    case kInterval: return ParseInterval(v);
    case kBytea: return ParseBytea(s, len);
    case kJson: case kJsonb: {
      auto j = ParseJsonOrDiscarded(v);
      if (!j.is_discarded()) return JsonValueExact(j);
      break;
    }
    default: break;
  }
  return Value(std::string(v));
}

// The engine's message without the severity prefix, as the usual Python
// driver shows it ("relation \"x\" does not exist\nLINE 1: ...").
std::string ResultMessage(const PGresult* res, PGconn* conn) {
  std::string msg = res ? PQresultErrorMessage(res) : "";
  if (msg.empty()) msg = PQerrorMessage(conn);
  for (const char* prefix : {"ERROR:  ", "FATAL:  ", "PANIC:  "}) {
    if (msg.rfind(prefix, 0) == 0) {
      msg.erase(0, std::string_view(prefix).size());
      break;
    }
  }
  return msg;
}

// A value inside libpq's "options" string: blanks and backslashes escaped.
std::string OptionValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == ' ' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

class PgResult {
 public:
  explicit PgResult(PGresult* r) : r_(r) {}
  ~PgResult() { PQclear(r_); }
  PgResult(const PgResult&) = delete;
  PGresult* get() const { return r_; }
  PGresult* release() {
    PGresult* r = r_;
    r_ = nullptr;
    return r;
  }

 private:
  PGresult* r_;
};

// Rows left in libpq's results (one or more, in order) and converted when
// read.
class PgStoredRows final : public StoredRows, public internal::PgResultSink {
 public:
  void Add(PGresult* r, long max_rows) override {
    PgResult res(r);
    std::size_t nt = static_cast<std::size_t>(PQntuples(r));
    if (max_rows >= 0) {
      std::size_t cap = static_cast<std::size_t>(max_rows);
      nt = size_ >= cap ? 0 : std::min(nt, cap - size_);
    }
    if (nt == 0) return;
    parts_.push_back({std::shared_ptr<PGresult>(res.release(), PQclear), size_, nt});
    size_ += nt;
  }

  void NextStatement() override {
    parts_.clear();
    size_ = 0;
  }

  std::size_t size() const override { return size_; }

  std::size_t Width(std::size_t row) const override {
    return static_cast<std::size_t>(PQnfields(PartOf(row).res.get()));
  }

  const Value& Get(std::size_t row, std::size_t column, Value& scratch) const override {
    const Part* p = &PartOf(row);
    PGresult* r = p->res.get();
    int i = static_cast<int>(row - p->first), c = static_cast<int>(column);
    if (c >= PQnfields(r) || PQgetisnull(r, i, c)) scratch = Value();
    else scratch = Convert(PQftype(r, c), PQgetvalue(r, i, c), PQgetlength(r, i, c));
    return scratch;
  }

 private:
  struct Part {
    std::shared_ptr<PGresult> res;
    std::size_t first, count;
  };
  const Part& PartOf(std::size_t row) const {
    if (parts_.size() == 1) return parts_[0];
    // The last part starting at or before row.
    auto it = std::upper_bound(parts_.begin(), parts_.end(), row,
                               [](std::size_t r, const Part& q) { return r < q.first; });
    return *(it - 1);
  }
  std::vector<Part> parts_;
  std::size_t size_ = 0;
};

class PostgresConnection final : public Connection {
 public:
  PostgresConnection(const DatabaseUrl& url, const DatabaseSettings& settings)
      : settings_(settings) {
    std::vector<const char*> keys, values;
    std::string port = url.port ? std::to_string(url.port) : "";
    std::string timeout = std::to_string(settings.connect_timeout_seconds);
    // Start-up options outrank the role's and the database's own settings
    // (ALTER ROLE ... SET DateStyle), so the converters always see ISO dates
    // and "postgres" intervals.
    std::string options = "-c DateStyle=ISO -c IntervalStyle=postgres ";
    if (settings.read_only) options += "-c default_transaction_read_only=on ";
    if (settings.statement_timeout_seconds > 0)
      options += "-c statement_timeout=" +
                 std::to_string(static_cast<long>(std::ceil(settings.statement_timeout_seconds * 1000))) + " ";
    if (!settings.schema.empty()) options += "-c search_path=" + OptionValue(QuoteByDoubling(settings.schema, '"')) + " ";
    std::deque<std::string> store;  // keeps the value texts alive (stable addresses)
    auto add = [&](const char* k, std::string v) {
      if (v.empty()) return;
      store.push_back(std::move(v));
      keys.push_back(k);
      values.push_back(store.back().c_str());
    };
    add("host", url.host);
    add("port", port);
    add("user", url.user);
    add("password", url.password);
    add("dbname", url.database);
    add("connect_timeout", timeout);
    add("options", options);
    add("client_encoding", "UTF8");
    add("application_name", "orvaneai");
    // TLS and similar client options may come from the URL's query.
    for (const auto& [k, v] : url.query) {
      static const char* kAllowed[] = {"sslmode", "sslrootcert", "sslcert", "sslkey",
                                       "sslcrl", "target_session_attrs", "gssencmode"};
      for (const char* a : kAllowed)
        if (k == a) add(a, v);
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
    // Server notices ("relation ... already exists, skipping") are not
    // errors: they go to the log at debug level, never to the process's
    // stderr (libpq's default).
    if (conn_) PQsetNoticeProcessor(conn_, &PostgresConnection::Notice, nullptr);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      std::string msg = conn_ ? PQerrorMessage(conn_) : "out of memory";
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      if (conn_) PQfinish(conn_);
      conn_ = nullptr;
      throw OperationalError("could not connect to the postgresql database at " + url.host +
                             (url.port ? ":" + std::to_string(url.port) : "") + ": " + msg);
    }
    if (settings.read_only) WarnAboutPowerfulLogin();
  }

  ~PostgresConnection() override {
    if (conn_) PQfinish(conn_);
  }

  // Opens the call's transaction and sends the statement: one statement by
  // the extended protocol (rows one at a time) when single_statement holds.
  void SendStatement(const std::string& sql) {
    Begin();
    StartDeadline();
    int sent = settings_.single_statement
                   ? PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)
                   : PQsendQuery(conn_, sql.c_str());
    if (!sent) Fail(PQerrorMessage(conn_));
    if (settings_.single_statement) PQsetSingleRowMode(conn_);
  }

  ResultSet Query(const std::string& sql, long max_rows) override {
    if (settings_.read_only && settings_.single_statement) return QueryPipelined(sql, max_rows);
    SendStatement(sql);
    Outcome got = ReadQuery(max_rows);
    if (!got.error.empty()) {
      End();
      ThrowOutcome(got);
    }
    End();
    return std::move(got.rows);
  }

  // As Query (the same protocol paths and guards), the rows kept in libpq's
  // results. The pipelined read-only path converts as Query does.
  std::unique_ptr<StoredRows> QueryStored(const std::string& sql) override {
    if (settings_.read_only && settings_.single_statement) return Connection::QueryStored(sql);
    SendStatement(sql);
    auto stored = std::make_unique<PgStoredRows>();
    Outcome got = ReadQuery(-1, stored.get());
    if (!got.error.empty()) {
      End();
      ThrowOutcome(got);
    }
    End();
    stored->columns = std::move(got.rows.columns);
    stored->type_codes = std::move(got.rows.type_codes);
    stored->column_tables = std::move(got.rows.column_tables);
    stored->affected_rows = got.rows.affected_rows;
    return stored;
  }

  // As QueryStored, the rows received one by one (single-row mode) and
  // handed on while the next ones arrive.
  ResultSet QueryStreamed(const std::string& sql, const RowBatchSink& sink) override {
    if (settings_.read_only && settings_.single_statement) return Connection::QueryStreamed(sql, sink);
    RowStream stream(sink);
    SendStatement(sql);
    PQsetSingleRowMode(conn_);
    // Rows that keep arriving never let the wait time out, so the stop
    // request is also looked at once per batch.
    internal::PgStreamedRows rows(stream, [this] { StopIfAsked(); });
    Outcome got = ReadQuery(-1, &rows);
    End();
    if (!got.error.empty()) ThrowOutcome(got);
    rows.Finish();
    return std::move(got.rows);
  }

  std::vector<ResultSet> QueryBatch(const std::vector<std::string>& sqls, long max_rows) override {
    // A read-only session's batch opens and rolls back its transaction in
    // the same text: one round trip. A failed statement skips the rest of
    // the text, the ROLLBACK too, so End() below ends what is left open.
    std::string joined = settings_.read_only ? "BEGIN READ ONLY;\n" : "";
    for (const auto& s : sqls) joined += s + ";\n";
    if (settings_.read_only) joined += "ROLLBACK";
    std::vector<ResultSet> out;
    if (!PQsendQuery(conn_, joined.c_str())) {
      std::string msg = PQerrorMessage(conn_);
      throw OperationalError(msg);
    }
    std::string error, state;
    while (PGresult* r = (AwaitInput(), PQgetResult(conn_))) {
      PgResult res(r);
      ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_TUPLES_OK) {
        out.push_back(Collect(r, max_rows));
      } else if (st != PGRES_COMMAND_OK && error.empty()) {
        error = ResultMessage(r, conn_);
        state = SqlState(r);
      }
    }
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) End();
    if (interrupted_) {
      interrupted_ = false;
      ThrowCancelled();
    }
    if (!error.empty()) ThrowForSqlState(state, error);
    return out;
  }

  void Check(const std::string& sql) override {
    if (settings_.read_only && settings_.single_statement) return CheckPipelined(sql);
    Begin();
    PgResult res(PQsendPrepare(conn_, "", sql.c_str(), 0, nullptr) ? Wait() : nullptr);
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
      std::string msg = ResultMessage(res.get(), conn_);
      std::string state = SqlState(res.get());
      End();
      ThrowForSqlState(state, msg);
    }
    End();
  }

  bool Broken() const override { return !conn_ || PQstatus(conn_) == CONNECTION_BAD; }

  std::string QuoteIdentifier(const std::string& name) const override { return QuoteByDoubling(name, '"'); }

 private:
  // Logs a warning when the login can do what no read-only transaction
  // stops: a superuser, or a member of the roles that run server programs or
  // read and write the server's files (COPY ... TO PROGRAM, lo_export).
  void WarnAboutPowerfulLogin() {
    PgResult res(PQexec(conn_,
                        "SELECT r.rolsuper, "
                        "pg_has_role(current_user, 'pg_execute_server_program', 'MEMBER'), "
                        "pg_has_role(current_user, 'pg_write_server_files', 'MEMBER'), "
                        "pg_has_role(current_user, 'pg_read_server_files', 'MEMBER') "
                        "FROM pg_roles r WHERE r.rolname = current_user"));
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) != 1) return;
    static const char* kWhat[] = {"is a superuser", "may run server programs (pg_execute_server_program)",
                                  "may write the server's files (pg_write_server_files)",
                                  "may read the server's files (pg_read_server_files)"};
    std::string found;
    for (int c = 0; c < 4; ++c)
      if (PQgetvalue(res.get(), 0, c)[0] == 't') found += std::string(found.empty() ? "" : "; ") + kWhat[c];
    if (!found.empty())
      Log("orvaneai.query_flow.custom_sql", LogLevel::kWarning,
          "postgresql: the login '" + std::string(PQuser(conn_)) + "' " + found +
              ": model-written SQL should run as a login that can only read (see docs/sql.md)");
  }

  static void Notice(void*, const char* message) {
    std::string m = message ? message : "";
    while (!m.empty() && m.back() == '\n') m.pop_back();
    Log("orvaneai.query_flow.custom_sql", LogLevel::kDebug, "postgresql: " + m);
  }

  static std::string SqlState(const PGresult* r) {
    const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return s ? s : "08000";
  }

  // Waits until a result can be read without blocking, checking about every
  // kCancelPollMillis whether the user asked to stop; then asks the
  // server to cancel the statement (its reply still arrives).
  void AwaitInput() {
    while (PQisBusy(conn_)) {
      pollfd p{PQsocket(conn_), POLLIN, 0};
      int r = poll(&p, 1, kCancelPollMillis);
      if (r < 0 && errno == EINTR) r = 0;
      if (r == 0) {
        StopIfAsked();
        continue;
      }
      if (r < 0 || !PQconsumeInput(conn_)) return;  // broken: PQgetResult reports it
    }
  }

  // Asks the server to cancel the statement when the user asked to stop or
  // the client-side deadline passed (once each).
  void StopIfAsked() {
    if (!interrupted_ && CancelRequested()) {
      interrupted_ = true;
      Cancel();
    } else if (!timed_out_ && deadline_ && std::chrono::steady_clock::now() > *deadline_) {
      timed_out_ = true;
      needs_unlock_ = true;  // the cancel may land on the lock release
      Cancel();
    }
  }

  // The result of one sent statement of this library's own: the first
  // failure, else the last result. Throws Cancelled when the user stopped
  // it, NotSupportedError (and drops the connection) when it entered a copy
  // mode.
  PGresult* Wait() {
    PGresult* keep = nullptr;
    while (PGresult* r = (AwaitInput(), PQgetResult(conn_))) {
      if (IsCopy(PQresultStatus(r))) {
        PQclear(r);
        PQclear(keep);
        RefuseCopy();
      }
      if (keep && PQresultStatus(keep) == PGRES_FATAL_ERROR) {
        PQclear(r);
        continue;
      }
      PQclear(keep);
      keep = r;
    }
    if (interrupted_) {
      interrupted_ = false;
      PQclear(keep);
      End();
      ThrowCancelled();
    }
    return keep;
  }

  // What one statement of a call gave: its rows (up to the cap), or its
  // first error.
  struct Outcome {
    ResultSet rows;
    bool have_columns = false;
    bool aborted = false;  // skipped because an earlier statement failed
    std::string error, state;
  };

  static bool IsCopy(ExecStatusType st) {
    return st == PGRES_COPY_OUT || st == PGRES_COPY_IN || st == PGRES_COPY_BOTH;
  }

  // A connection in a copy mode would keep returning copy results; it is
  // closed instead (the handle opens a new one for the next call).
  [[noreturn]] void RefuseCopy() {
    Drop();
    throw NotSupportedError(
        "COPY is not allowed here: the statement would put the connection into a copy mode; "
        "use a SELECT to read the rows");
  }

  void Drop() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
  }

  [[noreturn]] void Fail(std::string msg) {
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    if (PQstatus(conn_) == CONNECTION_BAD) Drop();
    throw OperationalError(msg);
  }

  // Reads the results of the query at the head of the queue, up to the NULL
  // that ends them. Rows beyond max_rows are read and dropped, so memory
  // stays bounded in single-row mode.
  // With `keep`, rows stay in their results, handed to keep, instead of
  // being converted into out.rows.
  Outcome ReadQuery(long max_rows, internal::PgResultSink* keep = nullptr) {
    Outcome out;
    // A text of several statements (simple protocol) answers with the last
    // one's rows, as the Python drivers do: each statement's end result
    // (TUPLES_OK, also after single rows, or COMMAND_OK) marks a boundary.
    bool statement_ended = false;
    auto next_statement = [&] {
      if (!statement_ended) return;
      statement_ended = false;
      out.rows = ResultSet{};
      out.have_columns = false;
      if (keep) keep->NextStatement();
    };
    while (true) {
      AwaitInput();
      PGresult* r = PQgetResult(conn_);
      if (!r) break;
      PgResult res(r);
      ExecStatusType st = PQresultStatus(r);
      if (IsCopy(st)) RefuseCopy();
      switch (st) {
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK:
          next_statement();
          if (!out.have_columns) {
            Describe(r, out.rows);
            out.have_columns = true;
          }
          if (keep) keep->Add(res.release(), max_rows);
          else AppendRows(r, out.rows, max_rows);
          if (st == PGRES_TUPLES_OK) statement_ended = true;
          break;
        case PGRES_COMMAND_OK: {
          next_statement();
          statement_ended = true;
          const char* touched = PQcmdTuples(r);
          if (touched && *touched) out.rows.affected_rows = std::strtoll(touched, nullptr, 10);
          break;
        }
        case PGRES_EMPTY_QUERY: break;
        case PGRES_PIPELINE_ABORTED: out.aborted = true; break;
        case PGRES_PIPELINE_SYNC: return out;  // only when a query's results were cut short
        default:
          if (out.error.empty()) {
            out.error = ResultMessage(r, conn_);
            out.state = SqlState(r);
          }
          break;
      }
      if (!conn_) break;
    }
    if (interrupted_) {
      interrupted_ = false;
      ThrowCancelled();
    }
    if (timed_out_) {
      timed_out_ = false;
      out.error = TimeLimitMessage();
      out.state = "57014";
    }
    return out;
  }

  std::string TimeLimitMessage() const {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "canceling statement due to statement timeout (the time limit of %g seconds, "
                  "statement_timeout_seconds)",
                  settings_.statement_timeout_seconds);
    return buf;
  }

  [[noreturn]] void ThrowOutcome(const Outcome& o) {
    // A statement time-out is an operational failure, as for the other engines.
    if (o.state == "57014") throw OperationalError(o.error);
    ThrowForSqlState(o.state, o.error);
  }

  // Reads up to and including the pipeline's sync result.
  void ReadSync() {
    while (conn_) {
      AwaitInput();
      PGresult* r = PQgetResult(conn_);
      if (!r) {
        if (PQstatus(conn_) == CONNECTION_BAD) break;
        continue;
      }
      ExecStatusType st = PQresultStatus(r);
      PQclear(r);
      if (st == PGRES_PIPELINE_SYNC) break;
      if (IsCopy(st)) RefuseCopy();
    }
  }

  bool SendExtended(const char* sql) {
    return PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  }

  // One round trip: a whole guarded call as one pipeline. BEGIN READ ONLY,
  // what `send` sends (one statement), ROLLBACK and DISCARD ALL go in one
  // write with one sync; `read` reads the results of what it sent. Throws
  // the BEGIN's failure; the caller throws the statement's.
  template <class Send, class Read>
  void RunGuarded(Send send, Read read) {
    StartDeadline();
    if (!PQenterPipelineMode(conn_)) Fail(PQerrorMessage(conn_));
    bool sent = SendExtended("BEGIN READ ONLY") && send() && SendExtended("ROLLBACK") &&
                SendExtended("DISCARD ALL") && PQpipelineSync(conn_) == 1 && Flush();
    if (!sent) {
      std::string msg = PQerrorMessage(conn_);
      Drop();
      throw OperationalError(msg);
    }
    Outcome begin;
    try {
      begin = ReadQuery(0);
      read();
      ReadQuery(0);  // ROLLBACK
      // DISCARD ALL; when it failed or was skipped, Settle releases the
      // locks instead.
      Outcome released = ReadQuery(0);
      if (!released.error.empty() || released.aborted) needs_unlock_ = true;
      ReadSync();
    } catch (const Cancelled&) {
      Settle();
      throw;
    }
    if (!conn_) throw OperationalError("the connection to the postgresql server was lost");
    Settle();
    if (!begin.error.empty()) ThrowOutcome(begin);
  }

  ResultSet QueryPipelined(const std::string& sql, long max_rows) {
    Outcome got;
    RunGuarded([&] { return SendExtended(sql.c_str()); },
               [&] {
                 // Rows one at a time, so that a huge result never sits in
                 // memory whole.
                 PQsetSingleRowMode(conn_);
                 got = ReadQuery(max_rows);
               });
    if (!got.error.empty()) ThrowOutcome(got);
    if (got.aborted) throw OperationalError("the statement did not run");
    return std::move(got.rows);
  }

  // Check in the same one round trip: the statement is parsed (unnamed,
  // never run) inside the read-only transaction.
  void CheckPipelined(const std::string& sql) {
    Outcome parsed;
    RunGuarded([&] { return PQsendPrepare(conn_, "", sql.c_str(), 0, nullptr) == 1; },
               [&] { parsed = ReadQuery(0); });
    if (!parsed.error.empty()) ThrowForSqlState(parsed.state, parsed.error);
    if (parsed.aborted) throw OperationalError("the statement was not checked");
  }

  // Leaves pipeline mode and, when the pipeline did not complete (an error
  // skipped the ROLLBACK or DISCARD ALL, or DISCARD ALL failed), ends the
  // transaction and releases advisory locks in one more round trip.
  void Settle() {
    if (!conn_) return;
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) {
      while (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF && !PQexitPipelineMode(conn_)) {
        // Results still queued (an interrupted call): drain them.
        AwaitInput();
        PGresult* r = PQgetResult(conn_);
        if (r) {
          bool copy = IsCopy(PQresultStatus(r));
          PQclear(r);
          if (copy) {
            Drop();
            return;
          }
        } else if (PQstatus(conn_) == CONNECTION_BAD) {
          Drop();
          return;
        }
      }
    }
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE || needs_unlock_) {
      PgResult res(PQexec(conn_, "ROLLBACK; SELECT pg_advisory_unlock_all()"));
    }
    needs_unlock_ = false;
  }

  bool Flush() {
    while (true) {
      int r = PQflush(conn_);
      if (r == 0) return true;
      if (r < 0) return false;
      pollfd p{PQsocket(conn_), POLLOUT | POLLIN, 0};
      poll(&p, 1, kCancelPollMillis);
      if (p.revents & POLLIN) PQconsumeInput(conn_);
    }
  }

  // The client-side deadline: the server's limit plus a grace period. It
  // holds whatever the statement did to the server's own limit.
  void StartDeadline() {
    timed_out_ = false;
    deadline_ = ClientDeadline(settings_.statement_timeout_seconds);
  }

  void Cancel() {
    char err[256];
    if (PGcancel* c = PQgetCancel(conn_)) {
      PQcancel(c, err, sizeof err);
      PQfreeCancel(c);
    }
  }

  void Exec(const char* sql) {
    PgResult res(PQexec(conn_, sql));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK)
      ThrowForSqlState(SqlState(res.get()), ResultMessage(res.get(), conn_));
  }

  void Begin() {
    if (settings_.read_only) Exec("BEGIN READ ONLY");
  }

  // Rolls back what the statement did; a failure here only matters when the
  // connection broke, which Broken() reports.
  void End() {
    if (!settings_.read_only) return;
    if (PQstatus(conn_) != CONNECTION_OK) return;
    PgResult res(PQexec(conn_, "ROLLBACK"));
  }

  static ResultSet Collect(const PGresult* r, long max_rows) {
    ResultSet out;
    Describe(r, out);
    int nf = PQnfields(r);
    if (nf == 0) {
      const char* touched = PQcmdTuples(const_cast<PGresult*>(r));
      if (touched && *touched) out.affected_rows = std::strtoll(touched, nullptr, 10);
    }
    AppendRows(r, out, max_rows);
    return out;
  }

  static void Describe(const PGresult* r, ResultSet& out) {
    int nf = PQnfields(r);
    out.columns.reserve(nf);
    out.type_codes.reserve(nf);
    for (int c = 0; c < nf; ++c) {
      out.columns.emplace_back(PQfname(r, c));
      out.type_codes.push_back(static_cast<int>(PQftype(r, c)));
    }
  }

  // Appends r's rows to out until it holds max_rows (< 0: no cap).
  static void AppendRows(const PGresult* r, ResultSet& out, long max_rows) {
    int nf = PQnfields(r), nt = PQntuples(r);
    if (max_rows >= 0) {
      long room = max_rows - static_cast<long>(out.rows.size());
      if (room <= 0) return;
      if (nt > room) nt = static_cast<int>(room);
    }
    // Single-row mode appends one row at a time: reserving room for just it
    // would reallocate (and move every row so far) on each.
    if (nt > 1) out.rows.reserve(out.rows.size() + nt);
    for (int i = 0; i < nt; ++i) {
      std::vector<Value> row;
      row.reserve(nf);
      for (int c = 0; c < nf; ++c) {
        if (PQgetisnull(r, i, c)) row.emplace_back();
        else row.push_back(Convert(PQftype(r, c), PQgetvalue(r, i, c), PQgetlength(r, i, c)));
      }
      out.rows.push_back(std::move(row));
    }
  }

  DatabaseSettings settings_;
  PGconn* conn_ = nullptr;
  bool interrupted_ = false;
  bool timed_out_ = false;
  bool needs_unlock_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace

Value internal::ConvertPostgresText(Oid type, const char* text, int length) { return Convert(type, text, length); }

std::unique_ptr<Connection> OpenPostgres(const DatabaseUrl& url, const DatabaseSettings& settings) {
  return std::make_unique<PostgresConnection>(url, settings);
}

}  // namespace orvane::sql
