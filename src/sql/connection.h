// One open connection to an engine, behind one interface per client
// library. Not thread-safe: the Database handle serialises calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"
#include "sql/settings.h"
#include "sql/url.h"

namespace orvane::sql {

// Rows as the engine's usual Python driver would give them: each value
// already of the Python type (int, Decimal, datetime, bytes, ...).
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  // The engine's type code of each column (PostgreSQL type OID, MySQL
  // field type), when the client reports one; may be empty.
  std::vector<int> type_codes;
  // The table each column comes from, as the client reports it (MySQL's
  // field table name, an alias when the query gave one); may be empty.
  std::vector<std::string> column_tables;
  // Rows a data-changing statement touched, as the engine reports it; -1
  // when it reports none (a statement that returns rows, or unknown).
  long long affected_rows = -1;
};

// A value made ready ahead (by StoredRows::Prepare, or as the rows were
// taken from the client library) for the host's row builder: its kind and
// the parts the host object is made from, laid out so that a row is read
// without a call per value.
struct PreparedCell {
  enum Kind : std::uint8_t { kNull, kText, kDecimal, kInt, kFloat, kBool, kDate, kDateTime, kValue };
  // A date (kDate) or a date and time of day (kDateTime) as parts.
  struct Moment {
    std::int16_t year;
    std::uint8_t month, day, hour, minute, second;
    bool has_offset;
    std::int32_t microsecond;
    std::int32_t utc_offset_seconds;  // when has_offset
  };

  Kind kind = kNull;
  // kText, kDecimal: every byte is below 0x80 (the text needs no decoding).
  bool ascii = false;
  std::uint32_t length = 0;  // kText, kDecimal
  union {
    const char* text = nullptr;  // kText (a str), kDecimal (a Decimal's text)
    std::int64_t integer;        // kInt; kBool (0 or 1)
    double real;                 // kFloat
    const Value* value;          // kValue: any other value, converted
    Moment moment;               // kDate, kDateTime
  };
};

// A statement's rows kept as the client library received them and
// converted value by value when read, so that a large result is not held
// twice (once by the client library, once as values). Read-only after it
// is made; not tied to the connection (it may outlive it).
class StoredRows {
 public:
  virtual ~StoredRows() = default;

  // As in ResultSet.
  std::vector<std::string> columns;
  std::vector<int> type_codes;
  std::vector<std::string> column_tables;
  long long affected_rows = -1;
  // Set on the first batch of a later statement of a text of several: the
  // rows handed on before belong to an earlier statement and are dropped
  // (the text's last statement gives the rows). Such a batch may be empty.
  bool restarts = false;

  virtual std::size_t size() const = 0;
  // Values in the row (in range); a text of several statements may give
  // rows of different widths.
  virtual std::size_t Width(std::size_t row) const = 0;
  // The value at (row, column), both in range: either a stored value or
  // `scratch`, filled with the converted value. Valid until the next call
  // with the same scratch.
  virtual const Value& Get(std::size_t row, std::size_t column, Value& scratch) const = 0;

  // The value at (row, column) as Get gives it, except that a str or a
  // Decimal may come as its text, not copied (valid while the rows live).
  struct Peeked {
    enum Kind { kValue, kText, kDecimal } kind = kValue;
    std::string_view text;       // kText, kDecimal
    const Value* value = nullptr;  // kValue
  };
  // Default: Get.
  virtual Peeked Peek(std::size_t row, std::size_t column, Value& scratch) const {
    return {Peeked::kValue, {}, &Get(row, column, scratch)};
  }

  // Converts ahead what later reads would convert, so that they are cheap
  // (a stream does it on a thread of its own). Default: nothing.
  virtual void Prepare() {}

  // Row `row`'s cells (Width of them), made ready, each the value Get
  // gives; texts point into these rows. nullptr when these rows have none
  // (not prepared yet, or a kind of rows that prepares no cells): read them
  // with Peek. Default: nullptr.
  virtual const PreparedCell* PreparedRow(std::size_t row) const {
    (void)row;
    return nullptr;
  }
};

// Called with each batch in order, one call at a time, on the reading
// thread or on the stream's own thread. It must not throw: a consumer that
// fails keeps its error and ignores later batches (the statement still runs
// to its end, as it would had the rows been read afterwards).
using RowBatchSink = std::function<void(const StoredRows& batch)>;

// StoredRows over rows already converted.
class ValueRows final : public StoredRows {
 public:
  explicit ValueRows(ResultSet result);
  std::size_t size() const override { return rows_.size(); }
  std::size_t Width(std::size_t row) const override { return rows_[row].size(); }
  const Value& Get(std::size_t row, std::size_t column, Value& scratch) const override;

 private:
  std::vector<std::vector<Value>> rows_;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Runs one statement under the session's guards (read-only, one
  // statement, time limit) and returns its rows; max_rows < 0 is all rows.
  // Throws a DatabaseError subclass with the engine's message.
  virtual ResultSet Query(const std::string& sql, long max_rows) = 0;

  // Query with all rows, the rows kept in the client's form. Default: Query.
  virtual std::unique_ptr<StoredRows> QueryStored(const std::string& sql);

  // QueryStored with the rows handed to `sink` in batches (row_stream.h),
  // possibly while later rows still arrive; returns the statement's columns,
  // type codes and affected rows (no rows). Throws as QueryStored, after
  // the sink has seen some batches of a failed statement. Default: the
  // stored rows as one batch.
  virtual ResultSet QueryStreamed(const std::string& sql, const RowBatchSink& sink);

  // Runs several of this library's own catalogue queries in as few round
  // trips as the engine allows; same guards. Default: one by one.
  virtual std::vector<ResultSet> QueryBatch(const std::vector<std::string>& sqls, long max_rows);

  // Has the engine compile the statement without running it. Throws a
  // DatabaseError subclass with the engine's message when it is rejected.
  virtual void Check(const std::string& sql) = 0;

  // True when the last failure left the connection unusable (so the handle
  // re-opens it).
  virtual bool Broken() const = 0;

  // Quotes an identifier for this engine.
  virtual std::string QuoteIdentifier(const std::string& name) const = 0;
};

// `name` between two `quote` characters, each quote inside it doubled: the
// identifier quoting every engine here uses (" for most, ` for MySQL).
std::string QuoteByDoubling(const std::string& name, char quote);

// The client-side deadline of a call that starts now: the statement time
// limit plus a grace period, so that it holds whatever the statement did to
// the server's own limit (the engines then cancel or kill the statement
// themselves). None when there is no limit.
std::optional<std::chrono::steady_clock::time_point> ClientDeadline(double statement_timeout_seconds);

// A text literal for this library's own catalogue queries: ' doubled, and
// \ doubled too where the engine reads backslash escapes (MySQL).
std::string CatalogTextLiteral(const std::string& s, bool backslash_escapes = false);

// Opens a connection for the URL's dialect. Throws OperationalError saying
// which engine and address refused (never the password), ValueError for a
// bad setting.
std::unique_ptr<Connection> OpenConnection(const DatabaseUrl& url, const DatabaseSettings& settings);

// The individual clients (one source file each).
std::unique_ptr<Connection> OpenPostgres(const DatabaseUrl& url, const DatabaseSettings& settings);
std::unique_ptr<Connection> OpenMySQL(const DatabaseUrl& url, const DatabaseSettings& settings);
std::unique_ptr<Connection> OpenOdbc(const DatabaseUrl& url, const DatabaseSettings& settings);
std::unique_ptr<Connection> OpenSQLite(const DatabaseUrl& url, const DatabaseSettings& settings);

}  // namespace orvane::sql
