#include "sql/sample_read.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "common/cancel.h"
#include "sql/errors.h"

namespace orvane::sql::internal {

SampleConnections::SampleConnections(const DatabaseUrl& url, const DatabaseSettings& settings,
                                     std::size_t count) {
  opening_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      opening_.push_back(std::async(std::launch::async, [url, settings] { return OpenConnection(url, settings); }));
    } catch (const std::system_error&) {
      break;  // no thread to spare: the read makes do with fewer connections
    }
  }
}

std::unique_ptr<Connection> SampleConnections::Take(std::size_t i) {
  try {
    return opening_.at(i).get();
  } catch (const std::exception&) {
    // A refused or failed open leaves its share to the other connections.
    return nullptr;
  }
}

std::size_t SampleReadConnections(Dialect dialect, const DatabaseSettings& settings, std::size_t tables) {
  if (dialect == Dialect::kSQLite) return 1;
  std::size_t per = static_cast<std::size_t>(std::max(1, settings.sample_tables_per_connection));
  std::size_t most = static_cast<std::size_t>(std::max(1, settings.sample_connections));
  return std::clamp<std::size_t>(tables / per, 1, most);
}

namespace {

// Each chunk's queries are [begin, end) of the whole list.
struct Chunks {
  std::size_t total, size;
  std::size_t count() const { return (total + size - 1) / size; }
  std::size_t begin(std::size_t c) const { return c * size; }
  std::size_t end(std::size_t c) const { return std::min(total, (c + 1) * size); }
};

}  // namespace

std::vector<std::optional<ResultSet>> ReadSamples(const std::vector<std::string>& queries, long max_rows,
                                                  std::size_t chunk, const OwnConnection& own,
                                                  std::vector<ConnectionSource> extra) {
  std::vector<std::optional<ResultSet>> out(queries.size());
  if (queries.empty()) return out;
  const Chunks chunks{queries.size(), extra.empty() ? queries.size() : std::max<std::size_t>(1, chunk)};
  auto slice = [&](std::size_t c) {
    return std::vector<std::string>(queries.begin() + chunks.begin(c), queries.begin() + chunks.end(c));
  };
  // A chunk's results go to its queries' places; a batch that returns fewer
  // results than it had queries is treated as failed.
  auto place = [&](std::size_t c, std::vector<ResultSet>& got) {
    if (got.size() != chunks.end(c) - chunks.begin(c)) return false;
    for (std::size_t i = 0; i < got.size(); ++i) out[chunks.begin(c) + i] = std::move(got[i]);
    return true;
  };
  // On the handle's connection: the chunk as one batch, else query by query
  // so that one unreadable table costs only its own rows.
  auto read_on_own = [&](std::size_t c) {
    try {
      std::vector<ResultSet> got = own.batch(slice(c));
      if (place(c, got)) return;
    } catch (const DatabaseError&) {
    }
    for (std::size_t i = chunks.begin(c); i < chunks.end(c); ++i) {
      try {
        out[i] = own.query(queries[i]);
      } catch (const DatabaseError&) {
        out[i].reset();
      }
    }
  };

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::vector<char> left_over(chunks.count(), 0);  // failed on an extra connection
  std::vector<std::thread> readers;
  readers.reserve(extra.size());
  CancelToken* token = CurrentCancelToken();
  // Joins the readers on every way out (an exception from the handle's
  // connection included), so none outlives the data it writes to.
  struct Join {
    std::vector<std::thread>& threads;
    std::atomic<bool>& stop;
    ~Join() {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } join{readers, stop};
  for (auto& source : extra) {
    auto reader = [&, token] {
      CancelScope scope(token);
      std::unique_ptr<Connection> conn;
      try {
        conn = source();
      } catch (const std::exception&) {
      }
      if (!conn) return;
      for (std::size_t c; !stop && (c = next.fetch_add(1)) < chunks.count();) {
        try {
          std::vector<ResultSet> got = conn->QueryBatch(slice(c), max_rows);
          if (place(c, got)) continue;
          left_over[c] = 1;
        } catch (const DatabaseError&) {
          left_over[c] = 1;
          if (!conn->Broken()) continue;
        } catch (const std::exception&) {
          left_over[c] = 1;
        }
        // A broken connection, or a wait that was cancelled: this reader
        // stops, and its chunk is read again below.
        return;
      }
    };
    try {
      readers.emplace_back(std::move(reader));
    } catch (const std::system_error&) {
      break;  // no thread to spare: fewer connections read
    }
  }
  for (std::size_t c; (c = next.fetch_add(1)) < chunks.count();) read_on_own(c);
  stop = true;
  for (auto& t : readers) t.join();
  ThrowIfCancelled();
  for (std::size_t c = 0; c < chunks.count(); ++c)
    if (left_over[c]) read_on_own(c);
  return out;
}

}  // namespace orvane::sql::internal
