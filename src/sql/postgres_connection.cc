// PostgreSQL through libpq. Statements run with the extended query
// protocol, which takes exactly one statement, inside a READ ONLY
// transaction that is always rolled back; the session itself defaults to
// read-only and carries the statement time limit from its start-up packet.
#include <libpq-fe.h>

#include <poll.h>

#include <cerrno>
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
#include "sql/interrupt.h"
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
      if (!j.is_discarded()) return ValueFromJson(j);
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

class PgResult {
 public:
  explicit PgResult(PGresult* r) : r_(r) {}
  ~PgResult() { PQclear(r_); }
  PgResult(const PgResult&) = delete;
  PGresult* get() const { return r_; }

 private:
  PGresult* r_;
};

class PostgresConnection final : public Connection {
 public:
  PostgresConnection(const DatabaseUrl& url, const DatabaseSettings& settings)
      : settings_(settings) {
    std::vector<const char*> keys, values;
    std::string port = url.port ? std::to_string(url.port) : "";
    std::string timeout = std::to_string(settings.connect_timeout_seconds);
    std::string options;
    if (settings.read_only) options += "-c default_transaction_read_only=on ";
    if (settings.statement_timeout_seconds > 0)
      options += "-c statement_timeout=" +
                 std::to_string(static_cast<long>(std::ceil(settings.statement_timeout_seconds * 1000))) + " ";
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
    // Server notices go to the log, not to the process's stderr.
    if (conn_) PQsetNoticeProcessor(conn_, &PostgresConnection::Notice, nullptr);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      std::string msg = conn_ ? PQerrorMessage(conn_) : "out of memory";
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      if (conn_) PQfinish(conn_);
      conn_ = nullptr;
      throw OperationalError("could not connect to the postgresql database at " + url.host +
                             (url.port ? ":" + std::to_string(url.port) : "") + ": " + msg);
    }
    // Server notices ("relation ... already exists, skipping") are not
    // errors; libpq's default would write them to the process's stderr.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }

  ~PostgresConnection() override {
    if (conn_) PQfinish(conn_);
  }

  ResultSet Query(const std::string& sql, long max_rows) override {
    Begin();
    int sent = settings_.single_statement
                   ? PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)
                   : PQsendQuery(conn_, sql.c_str());
    PgResult res(sent ? Wait() : nullptr);
    ExecStatusType st = PQresultStatus(res.get());
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY) {
      std::string msg = ResultMessage(res.get(), conn_);
      std::string state = SqlState(res.get());
      End();
      ThrowForSqlState(state, msg);
    }
    ResultSet out = Collect(res.get(), max_rows);
    End();
    return out;
  }

  std::vector<ResultSet> QueryBatch(const std::vector<std::string>& sqls, long max_rows) override {
    std::string joined;
    for (const auto& s : sqls) joined += s + ";\n";
    std::vector<ResultSet> out;
    Begin();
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
    End();
    if (interrupted_) {
      interrupted_ = false;
      throw Interrupted();
    }
    if (!error.empty()) ThrowForSqlState(state, error);
    return out;
  }

  void Check(const std::string& sql) override {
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
  // kInterruptPollMillis whether the user asked to stop; then asks the
  // server to cancel the statement (its reply still arrives).
  void AwaitInput() {
    while (PQisBusy(conn_)) {
      pollfd p{PQsocket(conn_), POLLIN, 0};
      int r = poll(&p, 1, kInterruptPollMillis);
      if (r < 0 && errno == EINTR) r = 0;
      if (r == 0) {
        if (!interrupted_ && InterruptRequested()) {
          interrupted_ = true;
          char err[256];
          if (PGcancel* c = PQgetCancel(conn_)) {
            PQcancel(c, err, sizeof err);
            PQfreeCancel(c);
          }
        }
        continue;
      }
      if (r < 0 || !PQconsumeInput(conn_)) return;  // broken: PQgetResult reports it
    }
  }

  // The result of one sent statement: the first failure, else the last
  // result. Throws Interrupted when the user stopped it.
  PGresult* Wait() {
    PGresult* keep = nullptr;
    while (PGresult* r = (AwaitInput(), PQgetResult(conn_))) {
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
      throw Interrupted();
    }
    return keep;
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
    int nf = PQnfields(r), nt = PQntuples(r);
    if (max_rows >= 0 && nt > max_rows) nt = static_cast<int>(max_rows);
    std::vector<Oid> types(nf);
    out.columns.reserve(nf);
    out.type_codes.reserve(nf);
    for (int c = 0; c < nf; ++c) {
      out.columns.emplace_back(PQfname(r, c));
      types[c] = PQftype(r, c);
      out.type_codes.push_back(static_cast<int>(types[c]));
    }
    if (nf == 0) {
      const char* touched = PQcmdTuples(const_cast<PGresult*>(r));
      if (touched && *touched) out.affected_rows = std::strtoll(touched, nullptr, 10);
    }
    out.rows.resize(nt);
    for (int i = 0; i < nt; ++i) {
      auto& row = out.rows[i];
      row.reserve(nf);
      for (int c = 0; c < nf; ++c) {
        if (PQgetisnull(r, i, c)) row.emplace_back();
        else row.push_back(Convert(types[c], PQgetvalue(r, i, c), PQgetlength(r, i, c)));
      }
    }
    return out;
  }

  DatabaseSettings settings_;
  PGconn* conn_ = nullptr;
  bool interrupted_ = false;
};

}  // namespace

std::unique_ptr<Connection> OpenPostgres(const DatabaseUrl& url, const DatabaseSettings& settings) {
  return std::make_unique<PostgresConnection>(url, settings);
}

}  // namespace orvane::sql
