/*
 * Implements the database handle: it checks settings, runs statements, caches what it learns about
 * the schema, and turns results into Python-style text. Statements on the handle's own connection
 * go through WithConnection, which holds mu_ for the whole call. The caches are guarded by
 * cache_mu_ and aged by Fresh. Reading samples takes cache_mu_ first and then mu_ through the
 * query methods, so code running under mu_ must not ask for cache_mu_. Schema texts and derived
 * objects also go stale once the catalogue is loaded again after them.
 */
#include "sql/database.h"

#include <algorithm>
#include <exception>

#include "common/errors.h"
#include "common/python_repr.h"
#include "sql/catalog.h"
#include "sql/errors.h"
#include "sql/sample_read.h"

namespace orvane::sql {

std::shared_ptr<Database> Database::Open(const std::string& url, DatabaseSettings settings) {
  // The settings are checked before the URL is parsed or a connection opened, so a bad number is
  // reported without touching the server. The cache lifetime is not checked here because negative
  // and zero values both have a meaning in Fresh.
  if (settings.statement_timeout_seconds < 0)
    throw ValueError("statement_timeout_seconds must be 0 (no limit) or positive");
  if (settings.connect_timeout_seconds < 0) throw ValueError("connect_timeout_seconds must not be negative");
  if (settings.sample_rows_in_table_info < 0) throw ValueError("sample_rows_in_table_info must not be negative");
  if (settings.schema_token_budget <= 0) throw ValueError("schema_token_budget must be positive");
  if (settings.sample_value_max_chars <= 0) throw ValueError("sample_value_max_chars must be positive");
  if (settings.sample_connections <= 0) throw ValueError("sample_connections must be positive");
  if (settings.sample_tables_per_connection <= 0)
    throw ValueError("sample_tables_per_connection must be positive");
  if (settings.sample_tables_per_batch <= 0) throw ValueError("sample_tables_per_batch must be positive");
  if (settings.max_result_rows <= 0) throw ValueError("max_result_rows must be positive");
  if (settings.max_result_bytes <= 0) throw ValueError("max_result_bytes must be positive");
  std::shared_ptr<Database> db(new Database(ParseDatabaseUrl(url), std::move(settings)));
  // Open now, so that a refused connection is reported by from_uri.
  db->conn_ = OpenConnection(db->url_, db->settings_);
  return db;
}

Database::Database(DatabaseUrl url, DatabaseSettings settings)
    : url_(std::move(url)), settings_(std::move(settings)) {}

// Runs f on the live connection, at most twice. Since f may be repeated, anything it changes
// outside the database must tolerate a second run. The reference it receives is valid only during
// the call, because a later call may replace the connection.
template <class F>
auto Database::WithConnection(F&& f) -> decltype(f(std::declval<Connection&>())) {
  std::lock_guard lock(mu_);
  bool reopened = false;
  // conn_ is null after an earlier attempt to reopen threw, so each new call tries again instead
  // of staying failed.
  if (!conn_ || conn_->Broken()) {
    conn_.reset();
    conn_ = OpenConnection(url_, settings_);
    reopened = true;
  }
  try {
    return f(*conn_);
  } catch (const OperationalError&) {
    // Only a read-only session's call may run again on a fresh connection:
    // its statement ran in a transaction that was rolled back, so it cannot
    // have changed anything. A writable session's statement may have
    // committed before the connection broke.
    if (reopened || !settings_.reconnect || !settings_.read_only || !conn_->Broken()) throw;
  }
  // Reached only when the catch block allowed a retry. The second run of f has no handler, so its
  // error goes straight to the caller.
  conn_.reset();
  conn_ = OpenConnection(url_, settings_);
  return f(*conn_);
}

namespace {

// The client libraries take C strings: text after a NUL byte would be cut
// off silently, so such text is refused whole.
void RefuseNul(const std::string& sql) {
  // The search covers the string's full stored length, so a NUL in the middle is found as well as
  // one at the end.
  if (sql.find('\0') != std::string::npos)
    throw ProgrammingError("the statement text contains a NUL byte; it was not run");
}

}  // namespace

ResultSet Database::Query(const std::string& sql, long max_rows) {
  RefuseNul(sql);
  return WithConnection([&](Connection& c) { return c.Query(sql, max_rows); });
}

std::vector<ResultSet> Database::QueryBatch(const std::vector<std::string>& sqls, long max_rows) {
  return WithConnection([&](Connection& c) { return c.QueryBatch(sqls, max_rows); });
}

void Database::Check(const std::string& sql) {
  RefuseNul(sql);
  WithConnection([&](Connection& c) {
    c.Check(sql);
    return 0;
  });
}

std::string Database::QuoteIdentifier(const std::string& name) {
  return WithConnection([&](Connection& c) { return c.QuoteIdentifier(name); });
}

std::string Database::Run(const std::string& command, std::string_view fetch, bool include_columns) {
  long max_rows;
  if (fetch == "all") max_rows = -1;
  else if (fetch == "one") max_rows = 1;
  else throw ValueError("fetch must be 'all' or 'one', not '" + std::string(fetch) + "'");
  // One row past the cap tells whether there were more.
  long cap = settings_.max_result_rows;
  // With a cap of 100, "all" asks for 101 rows and "one" for min(1, 101) = 1. A "one" call
  // therefore never sets more_rows, even if the statement had further rows to give.
  ResultSet rs = Query(command, max_rows < 0 ? cap + 1 : std::min(max_rows, cap + 1));
  bool more_rows = static_cast<long>(rs.rows.size()) > cap;
  std::size_t shown = 0;
  // The extra row fetched to detect overflow is kept out of the text by the min with cap; shown
  // returns how many whole rows fitted in the byte limit.
  std::string text = RowsText(rs, include_columns, std::min<std::size_t>(rs.rows.size(), cap),
                              static_cast<std::size_t>(settings_.max_result_bytes), &shown);
  // Two limits can cut the result, and the note names the one that did. With a cap of 100 and 101
  // rows fetched, shown = 100 blames the row cap, while shown = 40 blames the byte cap. shown = 0
  // means that even the first row was cut. The note itself is added on top of the byte cap.
  if (more_rows || shown < rs.rows.size()) {
    text += "\n(result truncated: showing " +
            (shown == 0 ? std::string("part of the first row") : "the first " + std::to_string(shown) + " rows") +
            "; " +
            (shown < std::min<std::size_t>(rs.rows.size(), cap)
                 ? "the text is capped at " + std::to_string(settings_.max_result_bytes) + " bytes"
                 : "at most " + std::to_string(cap) + " rows are shown") +
            ")";
  }
  return text;
}

bool Database::Fresh(Clock::time_point loaded) const {
  double ttl = settings_.schema_cache_ttl_seconds;
  // A negative lifetime keeps entries until Refresh; zero makes every entry stale at once, so each
  // lookup reads again.
  if (ttl < 0) return true;
  if (ttl == 0) return false;
  return Clock::now() - loaded < std::chrono::duration<double>(ttl);
}

// The caller must hold cache_mu_. If loading throws, the old names, tables and time stamp stay as
// they were, since they are replaced only after LoadCatalog has returned.
void Database::LoadCatalogLocked() {
  if (catalog_loaded_ && Fresh(*catalog_loaded_)) return;
  internal::Catalog cat = internal::LoadCatalog(*this, url_.dialect, settings_.schema);
  table_names_ = std::move(cat.names);
  tables_ = std::move(cat.tables);
  catalog_loaded_ = Clock::now();
}

std::vector<std::string> Database::TableNames() {
  std::lock_guard lock(cache_mu_);
  LoadCatalogLocked();
  return table_names_;
}

std::vector<TableInfo> Database::Tables(const std::vector<std::string>& names) {
  std::lock_guard lock(cache_mu_);
  LoadCatalogLocked();
  std::vector<TableInfo> out;
  for (const auto& n : names) {
    auto it = tables_.find(n);
    // Unknown names are skipped without an error, so the result can be shorter than names and must
    // not be matched to it by index.
    if (it != tables_.end()) out.push_back(it->second);
  }
  return out;
}

// Answers from the cache where it can and reads the remaining tables in one batch. early may be
// null; it only supplies connections opened beforehand.
std::map<std::string, ResultSet> Database::SampleRows(const std::vector<std::string>& names,
                                                     internal::SampleConnections* early) {
  std::lock_guard lock(cache_mu_);
  std::map<std::string, ResultSet> out;
  int n = settings_.sample_rows_in_table_info;
  if (n <= 0) return out;
  std::vector<std::string> missing;
  for (const auto& name : names) {
    auto it = samples_.find(name);
    if (it != samples_.end() && Fresh(it->second.loaded)) out[name] = it->second.rows;
    else missing.push_back(name);
  }
  if (missing.empty()) return out;
  std::vector<std::string> queries;
  queries.reserve(missing.size());
  // With schema sales and table orders, an engine that quotes with " gets "sales"."orders"; an
  // empty schema leaves the table name unqualified.
  std::string prefix = settings_.schema.empty() ? "" : QuoteIdentifier(settings_.schema) + ".";
  for (const auto& name : missing)
    queries.push_back(internal::SampleQuery(url_.dialect, prefix + QuoteIdentifier(name), n));
  std::vector<std::optional<ResultSet>> got = SampleBatch(queries, n, early);
  auto now = Clock::now();
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // A table without a result is neither returned nor cached, so the next call tries it again.
    if (!got[i]) continue;
    // The cache takes its copy before the next line moves the rows out; swapping the two would
    // store an emptied result.
    samples_[missing[i]] = Sample{*got[i], now};
    out[missing[i]] = std::move(*got[i]);
  }
  return out;
}

std::unique_ptr<internal::SampleConnections> Database::OpenSampleConnections(
    const std::vector<std::string>& names) {
  std::lock_guard lock(cache_mu_);
  if (settings_.sample_rows_in_table_info <= 0) return nullptr;
  // Connecting ahead is for the case where the catalogue still has to be read; with a fresh one
  // the caller gets null, and SampleBatch opens what it needs.
  if (catalog_loaded_ && Fresh(*catalog_loaded_)) return nullptr;
  std::size_t unread = 0;
  for (const auto& name : names) {
    auto it = samples_.find(name);
    if (it == samples_.end() || !Fresh(it->second.loaded)) ++unread;
  }
  std::size_t parts = internal::SampleReadConnections(url_.dialect, settings_, unread);
  if (parts <= 1) return nullptr;
  // One share of the work belongs to the handle's own connection, hence parts - 1 extra ones.
  return std::make_unique<internal::SampleConnections>(url_, settings_, parts - 1);
}

std::vector<std::optional<ResultSet>> Database::SampleBatch(const std::vector<std::string>& queries,
                                                            long max_rows, internal::SampleConnections* early) {
  // Both callbacks go through the handle's query methods, so this share of the reading takes mu_
  // and gets the same reopening as other statements.
  internal::OwnConnection own{
      [&](const std::vector<std::string>& batch) { return QueryBatch(batch, max_rows); },
      [&](const std::string& sql) { return Query(sql, max_rows); }};
  std::size_t parts = internal::SampleReadConnections(url_.dialect, settings_, queries.size());
  // Extra connections opened ahead are used first; the rest open now.
  std::size_t ahead = early ? std::min(early->size(), parts - 1) : 0;
  std::unique_ptr<internal::SampleConnections> now;
  // With parts = 4 and two connections opened ahead, three extras are needed, so one more is
  // opened here.
  if (parts - 1 > ahead) now = std::make_unique<internal::SampleConnections>(url_, settings_, parts - 1 - ahead);
  std::vector<internal::ConnectionSource> extra;
  for (std::size_t i = 0; i < ahead; ++i) extra.push_back([early, i] { return early->Take(i); });
  // The sources borrow early and now instead of owning them, so both must live until ReadSamples
  // has finished with the sources.
  for (std::size_t i = 0; now && i < now->size(); ++i) extra.push_back([&now, i] { return now->Take(i); });
  return internal::ReadSamples(queries, max_rows, static_cast<std::size_t>(settings_.sample_tables_per_batch),
                               own, std::move(extra));
}

// Drops the cached data only; the connection stays open, and the next lookup loads the catalogue
// again.
void Database::Refresh() {
  std::lock_guard lock(cache_mu_);
  catalog_loaded_.reset();
  table_names_.clear();
  tables_.clear();
  samples_.clear();
  texts_.clear();
  derived_.clear();
}

std::optional<std::string> Database::CachedSchemaText(const std::string& key) {
  std::lock_guard lock(cache_mu_);
  auto it = texts_.find(key);
  if (it == texts_.end() || !Fresh(it->second.loaded)) return std::nullopt;
  // A text is as old as the catalogue it came from.
  if (!catalog_loaded_ || it->second.loaded < *catalog_loaded_) return std::nullopt;
  return it->second.text;
}

void Database::StoreSchemaText(const std::string& key, std::string text) {
  std::lock_guard lock(cache_mu_);
  // With a lifetime of zero Fresh would reject the entry anyway, so storing it would only hold
  // memory.
  if (settings_.schema_cache_ttl_seconds == 0) return;
  texts_[key] = Text{std::move(text), Clock::now()};
}

std::shared_ptr<const void> Database::CachedDerived(const std::string& key) {
  std::lock_guard lock(cache_mu_);
  auto it = derived_.find(key);
  if (it == derived_.end() || !Fresh(it->second.loaded)) return nullptr;
  if (!catalog_loaded_ || it->second.loaded < *catalog_loaded_) return nullptr;
  // The type is erased, so the caller must cast back to the type stored under this key. Shared
  // ownership keeps the object alive for its holder even after Refresh or a replacement.
  return it->second.object;
}

void Database::StoreDerived(const std::string& key, std::shared_ptr<const void> object) {
  std::lock_guard lock(cache_mu_);
  if (settings_.schema_cache_ttl_seconds == 0) return;
  derived_[key] = Derived{std::move(object), Clock::now()};
}

// The largest length <= n that does not end inside a UTF-8 sequence.
static std::size_t CodePointBoundary(const std::string& s, std::size_t n) {
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // In the bytes 61 C3 A9, n = 2 lands on the continuation byte A9 and steps back to 1; an n at or
  // beyond the end comes back unchanged.
  return n;
}

std::string RowsText(const ResultSet& result, bool include_columns, std::size_t max_rows,
                     std::size_t max_bytes, std::size_t* shown) {
  std::size_t n = std::min(result.rows.size(), max_rows);
  if (shown) *shown = n;
  // No rows give an empty string, not "[]".
  if (n == 0) return "";
  std::string out;
  out.reserve(n * 16 * std::max<std::size_t>(1, result.columns.size()));
  // A dict keeps the last value of a repeated column name, in the position
  // where the name first appeared: (key text, index of the value) pairs.
  std::vector<std::pair<std::string, std::size_t>> keys;
  if (include_columns) {
    const auto& cols = result.columns;
    for (std::size_t c = 0; c < cols.size(); ++c) {
      // Columns id, name, id give the keys id with value index 2 and name with index 1; the second
      // id is skipped here because it already has its place.
      if (std::find(cols.begin(), cols.begin() + c, cols[c]) != cols.begin() + c) continue;
      std::size_t value_at = c;
      for (std::size_t k = c + 1; k < cols.size(); ++k)
        if (cols[k] == cols[c]) value_at = k;
      keys.emplace_back(PythonStringRepr(cols[c]), value_at);
    }
  }
  out += '[';
  for (std::size_t i = 0; i < n; ++i) {
    // Whole rows only: a row that would pass the byte cap is left out, and
    // so is every row after it (the first row is cut short instead).
    if (out.size() >= max_bytes) {
      // Catches earlier rows that ended exactly on the cap; a row that overshoots is handled after
      // it has been written.
      if (shown) *shown = i;
      break;
    }
    // Taken before the separator, so that dropping the row also drops the ", " in front of it.
    std::size_t row_start = out.size();
    if (i) out += ", ";
    const auto& row = result.rows[i];
    if (include_columns) {
      out += '{';
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (k) out += ", ";
        out += keys[k].first;
        out += ": ";
        // Indexes come from the column list, so every row must be at least as wide as that list.
        AppendPythonRepr(out, row[keys[k].second]);
      }
      out += '}';
    } else {
      out += '(';
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c) out += ", ";
        AppendPythonRepr(out, row[c]);
      }
      // Python writes a tuple of one as (5,), and without the comma it would read as a plain
      // bracketed value.
      if (row.size() == 1) out += ',';
      out += ')';
    }
    if (out.size() > max_bytes && max_bytes != SIZE_MAX) {
      if (i > 0) {
        out.resize(row_start);
      } else {
        // With max_bytes = 10, a first row (1, 'abc') becomes [(1, 'abc'...] in the end: the dots
        // and the closing bracket come on top of the cap.
        out.resize(CodePointBoundary(out, max_bytes));
        out += "...";
      }
      if (shown) *shown = i;
      break;
    }
  }
  out += ']';
  return out;
}

}  // namespace orvane::sql
