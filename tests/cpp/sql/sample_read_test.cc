// The side-by-side sample read over scripted connections: where results
// land, and who reads a chunk when a connection fails.
#include "sql/sample_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "common/errors.h"
#include "sql/errors.h"

namespace orvane::sql::internal {
namespace {

// A query "q7" reads one row naming itself and the reader; a query starting
// with "bad" fails, and fails the batch it is in.
struct Script {
  std::atomic<int> extra_batches{0};
  std::atomic<int> extra_failures{0};
  std::atomic<bool> saw_cancel{false};
};

ResultSet Read(const std::string& sql, const std::string& reader) {
  if (sql.rfind("bad", 0) == 0) throw ProgrammingError("cannot read " + sql);
  ResultSet rs;
  rs.columns = {sql};
  rs.rows = {{Value(reader)}};
  return rs;
}

std::vector<ResultSet> ReadBatch(const std::vector<std::string>& sqls, const std::string& reader) {
  std::vector<ResultSet> out;
  for (const auto& s : sqls) out.push_back(Read(s, reader));
  return out;
}

enum class Fault { kNone, kBatchFails, kBreaksOnFailure };

class ScriptedConnection final : public Connection {
 public:
  ScriptedConnection(Script& script, Fault fault) : script_(script), fault_(fault) {}
  ResultSet Query(const std::string& sql, long) override { return Read(sql, "extra"); }
  std::vector<ResultSet> QueryBatch(const std::vector<std::string>& sqls, long) override {
    if (CancelRequested()) script_.saw_cancel = true;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    ++script_.extra_batches;
    if (fault_ != Fault::kNone) {
      ++script_.extra_failures;
      broken_ = fault_ == Fault::kBreaksOnFailure;
      throw OperationalError("the batch failed");
    }
    return ReadBatch(sqls, "extra");
  }
  void Check(const std::string&) override {}
  bool Broken() const override { return broken_; }
  std::string QuoteIdentifier(const std::string& name) const override { return name; }

 private:
  Script& script_;
  Fault fault_;
  bool broken_ = false;
};

OwnConnection Own() {
  return {[](const std::vector<std::string>& sqls) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            return ReadBatch(sqls, "own");
          },
          [](const std::string& sql) { return Read(sql, "own"); }};
}

std::vector<std::string> Queries(int n, int bad = -1) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back((i == bad ? "bad" : "q") + std::to_string(i));
  return out;
}

// Every query's own result at its index; nullopt only for a bad query.
void ExpectInOrder(const std::vector<std::string>& queries, const std::vector<std::optional<ResultSet>>& got) {
  ASSERT_EQ(got.size(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (queries[i].rfind("bad", 0) == 0) {
      EXPECT_FALSE(got[i].has_value()) << queries[i];
      continue;
    }
    ASSERT_TRUE(got[i].has_value()) << queries[i];
    EXPECT_EQ(got[i]->columns, std::vector<std::string>{queries[i]});
  }
}

TEST(ReadSamples, ResultsLandAtTheirQueriesWhoeverReadsThem) {
  struct Case {
    const char* what;
    std::vector<Fault> extras;  // one per extra connection
    bool extra_opens = true;
    int bad = -1;               // index of an unreadable query
    std::size_t chunk = 3;
  };
  const Case cases[] = {
      {"own connection alone, one batch", {}},
      {"three extra connections", {Fault::kNone, Fault::kNone, Fault::kNone}},
      {"chunks of one query", {Fault::kNone, Fault::kNone}, true, -1, 1},
      {"a chunk longer than the list", {Fault::kNone}, true, -1, 500},
      {"extra connections that cannot open", {Fault::kNone, Fault::kNone}, false},
      {"an extra connection whose batches fail", {Fault::kBatchFails, Fault::kNone}},
      {"an extra connection that breaks", {Fault::kBreaksOnFailure, Fault::kBreaksOnFailure}},
      {"an unreadable table, own connection alone", {}, true, 17},
      {"an unreadable table, read side by side", {Fault::kNone, Fault::kNone, Fault::kNone}, true, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    std::vector<ConnectionSource> extra;
    for (Fault f : c.extras) {
      if (c.extra_opens) extra.push_back([&script, f] { return std::make_unique<ScriptedConnection>(script, f); });
      else extra.push_back([]() -> std::unique_ptr<Connection> { throw OperationalError("refused"); });
    }
    auto queries = Queries(60, c.bad);
    ExpectInOrder(queries, ReadSamples(queries, 3, c.chunk, Own(), std::move(extra)));
    // A connection that broke takes no chunk after the one it failed.
    if (c.extras.size() && c.extras[0] == Fault::kBreaksOnFailure)
      EXPECT_LE(script.extra_failures.load(), static_cast<int>(c.extras.size()));
  }
}

TEST(ReadSamples, ExtraConnectionsTakeChunksWhileTheOwnOneReads) {
  Script script;
  std::vector<ConnectionSource> extra;
  for (int i = 0; i < 3; ++i)
    extra.push_back([&script] { return std::make_unique<ScriptedConnection>(script, Fault::kNone); });
  auto queries = Queries(300);
  auto got = ReadSamples(queries, 3, 2, Own(), std::move(extra));
  ExpectInOrder(queries, got);
  int by_extra = 0;
  for (const auto& r : got) by_extra += r->rows[0][0] == Value(std::string("extra"));
  EXPECT_GT(by_extra, 0);
  EXPECT_LT(by_extra, 300);
}

TEST(ReadSamples, ReaderThreadsAnswerToTheCallersCancelToken) {
  Script script;
  CancelToken token;
  token.Cancel();
  CancelScope scope(&token);
  std::vector<ConnectionSource> extra{
      [&script] { return std::make_unique<ScriptedConnection>(script, Fault::kNone); }};
  // The own connection waits until the extra one has read, so that it does.
  OwnConnection own = Own();
  own.batch = [&script](const std::vector<std::string>& sqls) {
    for (int i = 0; i < 2000 && script.extra_batches == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ReadBatch(sqls, "own");
  };
  EXPECT_THROW(ReadSamples(Queries(20), 3, 2, own, std::move(extra)), Cancelled);
  EXPECT_TRUE(script.saw_cancel);
}

}  // namespace
}  // namespace orvane::sql::internal
