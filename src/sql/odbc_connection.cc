// The "mssql" dialect through unixODBC (any ODBC driver: the vendor's,
// FreeTDS, or others for tests). Statements are prepared and executed one
// at a time with automatic commit off, the connection asks for read-only
// access, and every call ends with a rollback; a call whose text produced
// more than one result is rolled back and refused. The driver's query
// time-out carries the statement time limit. Values are read the way the
// usual Python ODBC driver reads them, from the types the driver reports.
#include <sql.h>
#include <sqlext.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "sql/connection.h"
#include "sql/errors.h"
#include "sql/text_values.h"

namespace orvane::sql {
namespace {

// The diagnostic records of a handle: "[driver] message" text and SQLSTATE.
struct Diagnostic {
  // Five characters from the first record that can be read; stays empty when the handle holds
  // none.
  std::string state;
  std::string message;
};

// Walks the handle's records from number 1 upwards and copies their text, so the result stays
// usable after the handle is freed. The SQLSTATE comes from the first record, while the messages
// are joined with newlines. With no record at all, state stays empty and a fixed message stands
// in.
Diagnostic Diagnose(SQLSMALLINT type, SQLHANDLE handle) {
  Diagnostic d;
  SQLCHAR state[6];
  SQLINTEGER native = 0;
  SQLCHAR text[2048];
  SQLSMALLINT len = 0;
  for (SQLSMALLINT i = 1; SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &len) ==
                          SQL_SUCCESS; ++i) {
    if (d.state.empty()) d.state.assign(reinterpret_cast<char*>(state), 5);
    if (!d.message.empty()) d.message += "\n";
    // len reports the full message length, which can exceed the buffer, so the copy is capped at
    // 2047 characters.
    d.message.append(reinterpret_cast<char*>(text), std::min<int>(len, sizeof text - 1));
  }
  if (d.message.empty()) d.message = "ODBC call failed";
  return d;
}

// SQL_NO_DATA does not count as success here: callers that expect it, such as the fetch loop, test
// for it themselves.
bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// A connection-string value; in braces when it holds characters that would
// otherwise end it, so that ';' or '}' in a password cannot add attributes.
std::string Braced(const std::string& v) {
  // An empty value or one with a blank at either end is braced too, so it reaches the driver
  // unchanged.
  bool plain = !v.empty() && v.front() != ' ' && v.back() != ' ';
  for (char c : v)
    if (c == ';' || c == '{' || c == '}' || c == '=') plain = false;
  if (plain) return v;
  std::string out = "{";
  for (char c : v) {
    // A closing brace is doubled inside braces: the value a;b} becomes {a;b}}}, where the last
    // brace ends the value.
    if (c == '}') out += '}';
    out += c;
  }
  return out + "}";
}

// Picks one to four bytes by the size of the code point. For example, 0x20AC lies below 0x10000
// and gives the three bytes E2 82 AC.
void AppendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Converts the first n units of w; n is passed separately because ReadText's buffer is larger than
// the text in it.
std::string Utf16ToUtf8(const std::vector<SQLWCHAR>& w, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned long c = w[i];
    // A high unit followed by a low one forms a single code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600. The test on i + 1 keeps the look-ahead within the n units.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, c);
  }
  return out;
}

class OdbcConnection final : public Connection {
 public:
  OdbcConnection(const DatabaseUrl& url, const DatabaseSettings& settings) : settings_(settings) {
    // The URL's driver wins over the setting, and having neither is an error before any handle is
    // allocated.
    std::string driver = url.QueryValue("driver");
    if (driver.empty()) driver = settings.odbc_driver;
    if (driver.empty()) throw ValueError("mssql: no ODBC driver named (URL ?driver= or the odbc_driver setting)");
    std::string cs = "Driver=" + Braced(driver) + ";";
    if (!url.host.empty()) {
      // The vendor's drivers take "host,port"; FreeTDS and others a Port key.
      if (url.port && driver.find("ODBC Driver") != std::string::npos)
        cs += "Server=" + Braced(url.host + "," + std::to_string(url.port)) + ";";
      else {
        cs += "Server=" + Braced(url.host) + ";";
        if (url.port) cs += "Port=" + std::to_string(url.port) + ";";
      }
    }
    if (!url.database.empty()) cs += "Database=" + Braced(url.database) + ";";
    if (!url.user.empty()) cs += "Uid=" + Braced(url.user) + ";";
    if (!url.password.empty()) cs += "Pwd=" + Braced(url.password) + ";";
    // The remaining query entries pass through as driver attributes. A value can be braced but a
    // name cannot, so names are limited to letters, digits, underscores and blanks; "driver" is
    // skipped because it already opens the string.
    for (const auto& [k, v] : url.query) {
      if (k == "driver") continue;
      bool plain = !k.empty();
      for (char c : k)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ' ')) plain = false;
      if (!plain) throw ValueError("mssql: bad ODBC attribute name in the URL query");
      cs += k + "=" + Braced(v) + ";";
    }
    // The order matters: ODBC wants the version set on the environment before a connection handle
    // is allocated from it, and the login time-out set before connecting.
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLLEN>(settings.connect_timeout_seconds)), 0);
    SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()),
                                    static_cast<SQLSMALLINT>(cs.size()), nullptr, 0, nullptr,
                                    SQL_DRIVER_NOPROMPT);
    // Zeroes this buffer once the connect call has returned, as it can hold the password. The
    // error text below is built from the host, port and driver name, not from this string.
    std::fill(cs.begin(), cs.end(), '\0');
    if (!Ok(rc)) {
      // The records belong to dbc_, so they are read before Free releases it. Free is called by
      // hand because a destructor does not run for an object whose constructor throws.
      Diagnostic d = Diagnose(SQL_HANDLE_DBC, dbc_);
      Free();
      throw OperationalError("could not connect to the mssql database at " + url.host +
                             (url.port ? ":" + std::to_string(url.port) : "") + " through ODBC driver '" +
                             driver + "': " + d.message);
    }
    connected_ = true;
    // With automatic commit off, each call's work sits in a transaction that Rollback can undo.
    // Without read_only both attributes stay at their defaults, and Rollback does nothing.
    if (settings.read_only) {
      SQLSetConnectAttr(dbc_, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0);
      SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
      // Engines that have a read-only session default get it, so that a
      // COMMIT inside a statement text cannot open a writable transaction.
      // (SQL Server has none: there, the rollback after every call and the
      // database login's rights are the guards.)
      SQLCHAR dbms[128] = {0};
      SQLSMALLINT len = 0;
      // The buffer starts zeroed, so if the name cannot be read it is empty and no session default
      // is set.
      SQLGetInfo(dbc_, SQL_DBMS_NAME, dbms, sizeof dbms, &len);
      std::string name(reinterpret_cast<char*>(dbms));
      const char* session = nullptr;
      if (name.find("PostgreSQL") != std::string::npos)
        session = "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY";
      else if (name.find("MySQL") != std::string::npos || name.find("MariaDB") != std::string::npos) {
        session = "SET SESSION TRANSACTION READ ONLY";
        // There a statement's SET outlives the rollback, so the default is
        // set again before every call.
        reassert_ = session;
      }
      if (session) {
        Statement st(this);
        SQLRETURN rc = SQLExecDirect(st.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(session)), SQL_NTS);
        if (!Ok(rc)) Fail(SQL_HANDLE_STMT, st.h);
        st.Close();
        // PostgreSQL undoes a SET when its transaction rolls back, so without this commit the
        // first Rollback would remove the read-only default.
        SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT);
      }
    }
  }

  ~OdbcConnection() override { Free(); }

  // Runs one text from prepare to rollback and returns its first result. Values are copied into
  // out before the statement handle goes, and when Fail throws midway, the Statement destructor
  // frees the handle.
  ResultSet Query(const std::string& sql, long max_rows) override {
    if (reassert_) {
      // The block frees this statement handle before the caller's statement gets its own.
      Statement set(this);
      if (!Ok(SQLExecDirect(set.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(reassert_)), SQL_NTS)))
        Fail(SQL_HANDLE_STMT, set.h);
    }
    Statement st(this);
    Prepare(st.h, sql);
    SQLRETURN rc = SQLExecute(st.h);
    // ODBC returns SQL_NO_DATA for an UPDATE or DELETE that touched no row, which is not a
    // failure.
    if (!Ok(rc) && rc != SQL_NO_DATA) Fail(SQL_HANDLE_STMT, st.h);
    ResultSet out = Collect(st.h, max_rows);
    if (settings_.single_statement) {
      // Collect has already fetched the first result to its end, so success here means that the
      // text produced another one. The text has run by then, hence the rollback before the throw.
      SQLRETURN more = SQLMoreResults(st.h);
      if (Ok(more)) {
        st.Close();
        Rollback();
        throw ProgrammingError("only one statement may run per call; the text holds more than one");
      }
    }
    st.Close();
    Rollback();
    return out;
  }

  // Prepares the text without executing it; returning normally means the driver raised no error.
  void Check(const std::string& sql) override {
    Statement st(this);
    Prepare(st.h, sql);
    // Drivers that defer preparation report errors when the result is
    // described.
    SQLSMALLINT cols = 0;
    if (!Ok(SQLNumResultCols(st.h, &cols))) Fail(SQL_HANDLE_STMT, st.h);
    st.Close();
    Rollback();
  }

  bool Broken() const override { return broken_; }

  std::string QuoteIdentifier(const std::string& name) const override { return QuoteByDoubling(name, '"'); }

 private:
  // Owns one statement handle for a scope, so that returns and exceptions alike free it. It
  // reaches into the connection's handle and settings, and so must not outlive it.
  struct Statement {
    explicit Statement(OdbcConnection* c) : conn(c) {
      // There is no statement handle to ask when its allocation fails, so the connection's records
      // are read.
      if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, c->dbc_, &h))) c->Fail(SQL_HANDLE_DBC, c->dbc_);
      if (c->settings_.statement_timeout_seconds > 0) {
        // ODBC takes whole seconds and reads 0 as no limit. Rounding up turns 0.2 into 1, where
        // truncation would give 0 and switch the limit off.
        SQLULEN secs = static_cast<SQLULEN>(std::ceil(c->settings_.statement_timeout_seconds));
        SQLSetStmtAttr(h, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(secs), 0);
      }
    }
    ~Statement() { Close(); }
    // May be called early and again by the destructor: the null handle makes the second call do
    // nothing.
    void Close() {
      if (h) SQLFreeHandle(SQL_HANDLE_STMT, h);
      h = nullptr;
    }
    OdbcConnection* conn;
    SQLHSTMT h = nullptr;
  };

  // Passes the length explicitly, so the driver does not depend on a terminator.
  void Prepare(SQLHSTMT h, const std::string& sql) {
    if (!Ok(SQLPrepare(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.data())),
                       static_cast<SQLINTEGER>(sql.size()))))
      Fail(SQL_HANDLE_STMT, h);
  }

  // Turns a failed call into an exception and ends the transaction on the way. Callers rely on it
  // not returning.
  [[noreturn]] void Fail(SQLSMALLINT type, SQLHANDLE h) {
    // Read before the rollback, because a further call on the same handle replaces its records.
    Diagnostic d = Diagnose(type, h);
    // Class 08 means a connection failure: the connection is marked for Broken() and no rollback
    // is sent over it.
    if (d.state.rfind("08", 0) == 0) broken_ = true;
    if (!broken_) Rollback();
    if (d.state == "HYT00" || d.state == "HYT01") throw OperationalError(d.message);
    // States about the driver, the driver manager or the link become OperationalError, for example
    // HY000. States about the statement, such as 42S02 for a missing table, go on to
    // ThrowForSqlState.
    if (d.state.rfind("HY", 0) == 0 || d.state.rfind("IM", 0) == 0 || d.state.rfind("08", 0) == 0 ||
        d.state.rfind("01", 0) == 0)
      throw OperationalError(d.message);
    ThrowForSqlState(d.state, d.message);
  }

  void Rollback() {
    if (settings_.read_only && connected_) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
  }

  // Reads a column as UTF-16 in as many pieces as needed, then converts it in one go, so a
  // surrogate pair split between two pieces is joined again. null tells SQL NULL from empty text.
  static Value ReadText(SQLHSTMT h, SQLUSMALLINT c, bool& null) {
    std::vector<SQLWCHAR> buf(512);
    std::size_t used = 0;
    null = false;
    while (true) {
      SQLLEN ind = 0;
      SQLRETURN rc = SQLGetData(h, c, SQL_C_WCHAR, buf.data() + used,
                                (buf.size() - used) * sizeof(SQLWCHAR), &ind);
      if (rc == SQL_NO_DATA) break;
      if (!Ok(rc)) return Value();
      if (ind == SQL_NULL_DATA) {
        null = true;
        return Value();
      }
      // The driver ends each piece with a terminator. Leaving it out of used lets the next piece
      // overwrite it.
      std::size_t room = buf.size() - used - 1;  // minus the terminator
      if (rc == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind / sizeof(SQLWCHAR) > room)) {
        used += room;
        // ind is the length that was left before this call. For a text of 1300 units the first
        // call stores 511, want becomes 511 + 1300 - 511 + 1 = 1301, and the second call reads the
        // other 789. When the driver cannot tell the length, the buffer doubles.
        std::size_t want = ind == SQL_NO_TOTAL ? buf.size() * 2 : used + ind / sizeof(SQLWCHAR) - room + 1;
        buf.resize(std::max(want, buf.size() * 2));
        continue;
      }
      used += static_cast<std::size_t>(ind) / sizeof(SQLWCHAR);
      break;
    }
    return Value(Utf16ToUtf8(buf, used));
  }

  // Appends pieces of up to 8192 bytes; binary data has no terminator, so a piece can fill the
  // whole chunk. A value of 20000 bytes arrives as 8192, 8192 and 3616.
  static Value ReadBinary(SQLHSTMT h, SQLUSMALLINT c, bool& null) {
    std::string out;
    char chunk[8192];
    null = false;
    while (true) {
      SQLLEN ind = 0;
      SQLRETURN rc = SQLGetData(h, c, SQL_C_BINARY, chunk, sizeof chunk, &ind);
      if (rc == SQL_NO_DATA) break;
      if (!Ok(rc)) return Value();
      if (ind == SQL_NULL_DATA) {
        null = true;
        return Value();
      }
      // ind gives what remained before the call, not what was copied, so a larger or unknown
      // length means a full chunk.
      std::size_t got = (ind == SQL_NO_TOTAL || ind > static_cast<SQLLEN>(sizeof chunk)) ? sizeof chunk
                                                                                         : static_cast<std::size_t>(ind);
      out.append(chunk, got);
      // Plain success marks the last piece. After a warning the loop asks again, and SQL_NO_DATA
      // ends it if nothing is left.
      if (rc == SQL_SUCCESS) break;
    }
    return Value(Bytes{std::move(out)});
  }

  // Reads the current result to its end, as Query needs before it looks for another one. A
  // negative max_rows means no cap; 0 keeps the columns but no rows.
  ResultSet Collect(SQLHSTMT h, long max_rows) {
    ResultSet out;
    SQLSMALLINT nf = 0;
    if (!Ok(SQLNumResultCols(h, &nf))) Fail(SQL_HANDLE_STMT, h);
    // A statement without a result set has nothing to fetch, and SQLFetch would report an error on
    // it.
    if (nf == 0) return out;
    std::vector<SQLSMALLINT> types(nf);
    // ODBC numbers columns from 1, the vector from 0.
    for (SQLUSMALLINT c = 1; c <= nf; ++c) {
      SQLCHAR name[512];
      SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      SQLDescribeCol(h, c, name, sizeof name, &len, &type, &size, &digits, &nullable);
      out.columns.emplace_back(reinterpret_cast<char*>(name), std::min<int>(len, sizeof name - 1));
      types[c - 1] = type;
    }
    while (true) {
      SQLRETURN rc = SQLFetch(h);
      if (rc == SQL_NO_DATA) break;
      if (!Ok(rc)) Fail(SQL_HANDLE_STMT, h);
      // Rows past the cap are still fetched, so a late error surfaces, but their values are not
      // read or stored.
      if (max_rows >= 0 && static_cast<long>(out.rows.size()) >= max_rows) continue;
      std::vector<Value> row;
      row.reserve(nf);
      // Columns are read from left to right, since many drivers let SQLGetData move only forwards
      // within a row.
      for (SQLUSMALLINT c = 1; c <= nf; ++c) row.push_back(ReadValue(h, c, types[c - 1]));
      out.rows.push_back(std::move(row));
    }
    return out;
  }

  // Chooses the C type to request from the column's SQL type. SQL NULL is reported through the
  // indicator, not the buffer, so each case tests it before using what was read.
  Value ReadValue(SQLHSTMT h, SQLUSMALLINT c, SQLSMALLINT type) {
    SQLLEN ind = 0;
    bool null = false;
    switch (type) {
      case SQL_BIT: {
        unsigned char v = 0;
        SQLGetData(h, c, SQL_C_BIT, &v, sizeof v, &ind);
        if (ind == SQL_NULL_DATA) return Value();
        return Value(v != 0);
      }
      case SQL_TINYINT: case SQL_SMALLINT: case SQL_INTEGER: case SQL_BIGINT: {
        // Each integer width is read into 64 bits, so one case serves all four types.
        SQLBIGINT v = 0;
        SQLGetData(h, c, SQL_C_SBIGINT, &v, sizeof v, &ind);
        if (ind == SQL_NULL_DATA) return Value();
        return Value(static_cast<std::int64_t>(v));
      }
      case SQL_REAL: case SQL_FLOAT: case SQL_DOUBLE: {
        double v = 0;
        SQLGetData(h, c, SQL_C_DOUBLE, &v, sizeof v, &ind);
        if (ind == SQL_NULL_DATA) return Value();
        return Value(v);
      }
      case SQL_DECIMAL: case SQL_NUMERIC: {
        // Taken as text, so the digits are not rounded through a double.
        Value v = ReadText(h, c, null);
        if (null) return Value();
        return Value(Decimal{v.AsString()});
      }
      case SQL_TYPE_DATE: {
        SQL_DATE_STRUCT d{};
        SQLGetData(h, c, SQL_C_TYPE_DATE, &d, sizeof d, &ind);
        if (ind == SQL_NULL_DATA) return Value();
        return Value(Date{d.year, d.month, d.day});
      }
      case SQL_TYPE_TIME: case -154 /* SQL_SS_TIME2 */: {
        // Read as a timestamp, which carries the fraction of a second.
        SQL_TIMESTAMP_STRUCT t{};
        SQLGetData(h, c, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &ind);
        if (ind == SQL_NULL_DATA) return Value();
        Time out;
        out.hour = t.hour;
        out.minute = t.minute;
        out.second = t.second;
        // The fraction counts nanoseconds: 123456789 becomes 123456 microseconds, the rest being
        // cut off. The date fields are ignored.
        out.microsecond = static_cast<int>(t.fraction / 1000);
        return Value(out);
      }
      case SQL_TYPE_TIMESTAMP: {
        SQL_TIMESTAMP_STRUCT t{};
        SQLGetData(h, c, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &ind);
        if (ind == SQL_NULL_DATA) return Value();
        DateTime dt;
        dt.date = Date{t.year, t.month, t.day};
        dt.time.hour = t.hour;
        dt.time.minute = t.minute;
        dt.time.second = t.second;
        dt.time.microsecond = static_cast<int>(t.fraction / 1000);
        return Value(dt);
      }
      case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY: {
        Value v = ReadBinary(h, c, null);
        return null ? Value() : v;
      }
      // Character types, GUIDs and types not listed above are read in the driver's text form.
      default: {
        Value v = ReadText(h, c, null);
        return null ? Value() : v;
      }
    }
  }

  // Undoes the set-up in reverse: ODBC refuses to disconnect with a transaction open, to free a
  // connected handle, or to free an environment that still has connections. Cleared handles make a
  // repeated call harmless.
  void Free() {
    if (dbc_) {
      if (connected_) {
        Rollback();
        SQLDisconnect(dbc_);
      }
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
      dbc_ = nullptr;
    }
    if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
    env_ = nullptr;
    connected_ = false;
  }

  // A copy, so the caller's settings need not outlive the connection.
  DatabaseSettings settings_;
  SQLHENV env_ = nullptr;
  SQLHDBC dbc_ = nullptr;
  // True from a successful connect until Free; before that there is nothing to roll back or
  // disconnect.
  bool connected_ = false;
  const char* reassert_ = nullptr;  // the session default to set before each call, if any
  // Set by Fail and not reset, so a connection that was lost once stays reported as broken.
  bool broken_ = false;
};

}  // namespace

// Connects before it returns; a failure arrives as an exception, not as a null pointer.
std::unique_ptr<Connection> OpenOdbc(const DatabaseUrl& url, const DatabaseSettings& settings) {
  return std::make_unique<OdbcConnection>(url, settings);
}

}  // namespace orvane::sql
