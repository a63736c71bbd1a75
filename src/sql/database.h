// The database handle the query flow uses: one kept connection to the
// user's database, its guards (read-only, one statement per call, time
// limit; see settings.h), a cached view of the catalogue, and the row text
// that the flow shows the model.
//
// Thread-safe: calls on one handle are serialised. Calls block on the
// database; the Python binding releases the GIL around them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/connection.h"
#include "sql/settings.h"
#include "sql/url.h"

namespace orvane::sql {

namespace internal {
class SampleConnections;
}

struct ColumnInfo {
  std::string name;
  std::string type;  // as the engine writes it ("character varying(50)")
  bool not_null = false;
};

struct TableInfo {
  std::string name;
  std::vector<ColumnInfo> columns;
  std::vector<std::string> primary_key;
  // (columns, referenced table, referenced columns)
  struct ForeignKey {
    std::vector<std::string> columns;
    std::string ref_table;
    std::vector<std::string> ref_columns;
  };
  std::vector<ForeignKey> foreign_keys;
};

class Database {
 public:
  // Parses the URL and opens the connection. Throws ValueError for a bad URL
  // or setting, OperationalError when the engine refuses the connection.
  static std::shared_ptr<Database> Open(const std::string& url, DatabaseSettings settings = {});

  Dialect dialect() const { return url_.dialect; }
  const char* dialect_name() const { return DialectName(url_.dialect); }
  const DatabaseSettings& settings() const { return settings_; }

  // Runs one statement and returns the rows as Python prints the list of
  // row tuples (or, with include_columns, of {column: value} dicts); "" when
  // there are no rows. fetch is "all" or "one" (the first row only). At most
  // settings().max_result_rows rows and about max_result_bytes of text;
  // when it cuts, a line after the list says so. Text holding a NUL byte is
  // refused (ProgrammingError) before anything runs.
  // Throws DatabaseError (a subclass) with the engine's message; ValueError
  // for a bad fetch.
  std::string Run(const std::string& command, std::string_view fetch = "all",
                  bool include_columns = false);

  // The rows themselves; max_rows < 0 is all.
  ResultSet Query(const std::string& sql, long max_rows = -1);
  // This library's own catalogue queries, in few round trips.
  std::vector<ResultSet> QueryBatch(const std::vector<std::string>& sqls, long max_rows = -1);
  // Compiles the statement without running it; throws DatabaseError with
  // the engine's message when it is rejected.
  void Check(const std::string& sql);

  // The usable tables and views of the default (or configured) schema,
  // sorted. Cached as the catalogue.
  std::vector<std::string> TableNames();
  // Catalogue entries of the named tables (exact names, as TableNames()
  // gives them); names that are not there are left out.
  std::vector<TableInfo> Tables(const std::vector<std::string>& names);
  // Up to settings().sample_rows_in_table_info rows of each named table,
  // read in batched round trips (over several connections for many tables,
  // see sample_connections) and cached. A table that cannot be read gets no
  // rows. `early`, when given, holds extra connections opened ahead for this
  // read (OpenSampleConnections); those it uses are closed before it returns.
  std::map<std::string, ResultSet> SampleRows(const std::vector<std::string>& names,
                                              internal::SampleConnections* early = nullptr);
  // Starts opening, in the background, the extra connections that a sample
  // read of these tables would use, when the catalogue is not loaded yet
  // (so their start-up and login overlap the catalogue read); null when the
  // read would use the handle's connection alone, or the catalogue is
  // already loaded. Connections not given to SampleRows are closed when the
  // object goes away.
  std::unique_ptr<internal::SampleConnections> OpenSampleConnections(const std::vector<std::string>& names);
  // Forgets the cached catalogue, sample rows and schema texts.
  void Refresh();

  // A finished schema text cached under key (the normalised request), valid
  // as long as the catalogue it was built from; nullopt when absent or stale.
  std::optional<std::string> CachedSchemaText(const std::string& key);
  void StoreSchemaText(const std::string& key, std::string text);
  // An object built from the catalogue (the table shortlist's index), cached
  // like a schema text: valid as long as the catalogue it came from,
  // dropped by Refresh(); null when absent or stale.
  std::shared_ptr<const void> CachedDerived(const std::string& key);
  void StoreDerived(const std::string& key, std::shared_ptr<const void> object);

  std::string QuoteIdentifier(const std::string& name);

 private:
  Database(DatabaseUrl url, DatabaseSettings settings);

  // Calls f(connection) with the lock held, opening the connection when
  // needed and re-opening it once when the call failed because it broke.
  template <class F>
  auto WithConnection(F&& f) -> decltype(f(std::declval<Connection&>()));

  using Clock = std::chrono::steady_clock;
  bool Fresh(Clock::time_point loaded) const;
  void LoadCatalogLocked();
  // The sample queries' results in order (nullopt: the table could not be
  // read), over one or more connections (see sample_read.h).
  std::vector<std::optional<ResultSet>> SampleBatch(const std::vector<std::string>& queries, long max_rows,
                                                    internal::SampleConnections* early);

  DatabaseUrl url_;
  DatabaseSettings settings_;
  std::mutex mu_;  // guards conn_
  std::unique_ptr<Connection> conn_;

  std::mutex cache_mu_;  // guards the cache below
  std::optional<Clock::time_point> catalog_loaded_;
  std::vector<std::string> table_names_;
  std::map<std::string, TableInfo> tables_;
  struct Sample {
    ResultSet rows;
    Clock::time_point loaded;
  };
  std::map<std::string, Sample> samples_;
  struct Text {
    std::string text;
    Clock::time_point loaded;
  };
  std::map<std::string, Text> texts_;
  struct Derived {
    std::shared_ptr<const void> object;
    Clock::time_point loaded;
  };
  std::map<std::string, Derived> derived_;
};

// The text Python prints for a list of rows (tuples, or dicts keyed by
// column name); "" for no rows. At most max_rows rows; whole rows until the
// text reaches max_bytes (the first row alone is cut at a character
// boundary and ends in "..."). *shown, when given, is the number of rows
// written in full.
std::string RowsText(const ResultSet& result, bool include_columns, std::size_t max_rows = SIZE_MAX,
                     std::size_t max_bytes = SIZE_MAX, std::size_t* shown = nullptr);

}  // namespace orvane::sql
