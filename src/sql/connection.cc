/*
 * Holds the parts of the connection layer that depend on no single client library: quoting, the
 * client-side deadline, rows held as values, and the choice of client by dialect. The default
 * query methods stack up, QueryStreamed on QueryStored and QueryStored on Query, so an engine that
 * overrides neither still serves both through its own Query.
 */
#include "sql/connection.h"

namespace orvane::sql {

std::optional<std::chrono::steady_clock::time_point> ClientDeadline(double statement_timeout_seconds) {
  // How long past the limit the client waits before it stops the statement.
  constexpr double kGraceSeconds = 2.0;
  // Zero or less means no deadline; a limit of 1.5 gives now plus 3,500,000 microseconds, so
  // fractions of a second count.
  if (statement_timeout_seconds <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() +
         std::chrono::microseconds(static_cast<long long>((statement_timeout_seconds + kGraceSeconds) * 1e6));
}

std::string CatalogTextLiteral(const std::string& s, bool backslash_escapes) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    if (c == '\\' && backslash_escapes) out += '\\';
    out += c;
  }
  return out + "'";
}

std::string QuoteByDoubling(const std::string& name, char quote) {
  std::string out(1, quote);
  for (char c : name) {
    if (c == quote) out += quote;
    out += c;
  }
  return out + quote;
}

ValueRows::ValueRows(ResultSet result) : rows_(std::move(result.rows)) {
  columns = std::move(result.columns);
  type_codes = std::move(result.type_codes);
  column_tables = std::move(result.column_tables);
  affected_rows = result.affected_rows;
}

const Value& ValueRows::Get(std::size_t row, std::size_t column, Value& scratch) const {
  const auto& r = rows_[row];
  // The reference points into rows_ here and leaves scratch untouched, so it stays good as long as
  // this object does.
  if (column < r.size()) return r[column];
  scratch = Value();  // a short row reads as NULLs
  return scratch;
}

std::unique_ptr<StoredRows> Connection::QueryStored(const std::string& sql) {
  return std::make_unique<ValueRows>(Query(sql, -1));
}

ResultSet Connection::QueryStreamed(const std::string& sql, const RowBatchSink& sink) {
  std::unique_ptr<StoredRows> stored = QueryStored(sql);
  // An empty result never reaches the sink; its columns arrive only in the returned ResultSet.
  if (stored->size() > 0) sink(*stored);
  ResultSet out;
  out.columns = stored->columns;
  out.type_codes = stored->type_codes;
  out.column_tables = stored->column_tables;
  out.affected_rows = stored->affected_rows;
  return out;
}

std::vector<ResultSet> Connection::QueryBatch(const std::vector<std::string>& sqls, long max_rows) {
  std::vector<ResultSet> out;
  out.reserve(sqls.size());
  // Results keep the order of sqls; a statement that throws ends the loop and the earlier results
  // are lost.
  for (const auto& s : sqls) out.push_back(Query(s, max_rows));
  return out;
}

std::unique_ptr<Connection> OpenConnection(const DatabaseUrl& url, const DatabaseSettings& settings) {
  switch (url.dialect) {
    case Dialect::kPostgreSQL: return OpenPostgres(url, settings);
    case Dialect::kMySQL: return OpenMySQL(url, settings);
    case Dialect::kMsSQL: return OpenOdbc(url, settings);
    case Dialect::kSQLite: return OpenSQLite(url, settings);
  }
  return nullptr;
}

}  // namespace orvane::sql
