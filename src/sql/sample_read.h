// Reading the sample rows of many tables side by side. Internal to the
// handle (Database::SampleRows).
//
// A fresh server session spends most of a cold sample read loading each
// table's catalogue entries, one table after the other, so a read of many
// tables is spread over the handle's connection and a few short-lived extra
// connections. The queries are cut into chunks that each connection takes
// in order as it becomes free: the handle's connection starts at once, an
// extra one joins when its start-up and login are done, and a slow
// connection simply takes fewer chunks. Every result lands at its query's
// index, so the text built from them does not depend on who read what.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/connection.h"
#include "sql/settings.h"
#include "sql/url.h"

namespace orvane::sql::internal {

// Connections opened in the background with the handle's URL and settings
// (so under the same guards: read-only, one statement, time limit), for one
// sample read. Opening them before the read is known to need them lets
// their start-up and login overlap the catalogue read that comes first.
// Destroying the object waits for the opens still running and closes every
// connection not taken. Take may be called from any thread, once per index.
class SampleConnections {
 public:
  SampleConnections(const DatabaseUrl& url, const DatabaseSettings& settings, std::size_t count);

  std::size_t size() const { return opening_.size(); }
  // The i-th connection once it is open (blocks until then); null when it
  // could not be opened.
  std::unique_ptr<Connection> Take(std::size_t i);

 private:
  std::vector<std::future<std::unique_ptr<Connection>>> opening_;
};

// How many connections (the handle's included) a sample read of `tables`
// tables uses: at most settings.sample_connections, and an extra one only
// for every settings.sample_tables_per_connection tables. SQLite reads
// in-process (and a :memory: database cannot be opened twice): always 1.
std::size_t SampleReadConnections(Dialect dialect, const DatabaseSettings& settings, std::size_t tables);

// The handle's own connection, as ReadSamples uses it: a batch of queries
// (throws DatabaseError when one of them fails) and one query.
struct OwnConnection {
  std::function<std::vector<ResultSet>(const std::vector<std::string>&)> batch;
  std::function<ResultSet(const std::string&)> query;
};

// Runs the sample queries (each reading at most max_rows rows) and returns
// each one's rows, in the queries' order; nullopt for a query that failed
// on its own (a table that cannot be read). Each of `extra` gives one extra
// connection, called on that connection's reader thread (it may block while
// the connection opens; null when it could not open). Chunks of `chunk`
// queries go to whichever connection is free; a chunk that fails on an
// extra connection is left to the handle's connection, and a chunk that
// fails there as a batch is read query by query. Extra connections are
// closed before it returns. Throws what the handle's connection throws
// other than DatabaseError (Cancelled, OperationalError from a failed
// reconnect); the extra connections' waits answer to the caller's cancel
// token.
using ConnectionSource = std::function<std::unique_ptr<Connection>()>;
std::vector<std::optional<ResultSet>> ReadSamples(const std::vector<std::string>& queries, long max_rows,
                                                  std::size_t chunk, const OwnConnection& own,
                                                  std::vector<ConnectionSource> extra);

}  // namespace orvane::sql::internal
