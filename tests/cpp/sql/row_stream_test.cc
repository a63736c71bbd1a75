#include "sql/row_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/cancel.h"

namespace orvane::sql {
namespace {

// A batch of one int column whose values exist only once Prepare ran, so
// that a sink reading an unprepared batch sees NULLs.
class Numbers final : public StoredRows {
 public:
  Numbers(int first, int count) : first_(first), count_(count) {}
  std::size_t size() const override { return static_cast<std::size_t>(count_); }
  std::size_t Width(std::size_t) const override { return 1; }
  const Value& Get(std::size_t row, std::size_t, Value& scratch) const override {
    scratch = prepared_ ? Value(static_cast<std::int64_t>(first_ + static_cast<int>(row))) : Value();
    return scratch;
  }
  void Prepare() override { prepared_ = true; }

 private:
  int first_, count_;
  bool prepared_ = false;
};

// What a sink saw: the values in order, the thread of each call, and
// whether a call overlapped another.
struct Seen {
  std::vector<std::int64_t> values;
  std::vector<std::thread::id> threads;
  std::vector<CancelToken*> tokens;
  std::atomic<int> inside{0};
  bool overlapped = false;

  RowBatchSink Sink(std::chrono::milliseconds pause = {}) {
    return [this, pause](const StoredRows& b) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      threads.push_back(std::this_thread::get_id());
      tokens.push_back(CurrentCancelToken());
      Value scratch;
      for (std::size_t i = 0; i < b.size(); ++i) {
        const Value& v = b.Get(i, 0, scratch);
        values.push_back(v.is_none() ? -1 : v.AsInt());
      }
      std::this_thread::sleep_for(pause);
      inside.fetch_sub(1);
    };
  }
};

std::vector<std::int64_t> Range(int n) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < n; ++i) out.push_back(i);
  return out;
}

TEST(RowStream, HandsEveryBatchOnPreparedInOrderFromItsOwnThread) {
  CancelToken token;
  CancelScope scope(&token);
  Seen seen;
  RowBatchSink sink = seen.Sink();
  {
    RowStream stream(sink);
    for (int b = 0; b < 40; ++b) stream.HandOn(std::make_unique<Numbers>(b * 100, 100));
    stream.Finish(std::make_unique<Numbers>(4000, 7));
    // Finish returns once the sink has had everything.
    EXPECT_EQ(seen.values, Range(4007));
  }
  EXPECT_FALSE(seen.overlapped);
  for (std::size_t i = 0; i < seen.threads.size(); ++i) {
    EXPECT_NE(seen.threads[i], std::this_thread::get_id());
    EXPECT_EQ(seen.tokens[i], &token);  // the reader's cancel token
  }
}

TEST(RowStream, OneBatchReachesTheSinkOnTheCallingThread) {
  Seen seen;
  RowBatchSink sink = seen.Sink();
  RowStream stream(sink);
  // Prepared too (unprepared, it would read as NULLs).
  stream.Finish(std::make_unique<Numbers>(0, 3));
  EXPECT_EQ(seen.values, Range(3));
  ASSERT_EQ(seen.threads.size(), 1u);
  EXPECT_EQ(seen.threads[0], std::this_thread::get_id());
  // Nothing at all: the sink is not called.
  Seen none;
  RowBatchSink none_sink = none.Sink();
  RowStream empty(none_sink);
  empty.Finish(nullptr);
  EXPECT_TRUE(none.threads.empty());
}

TEST(RowStream, BatchesComeBackForReuseOnceTheSinkHasThem) {
  Seen seen;
  RowBatchSink sink = seen.Sink();
  RowStream stream(sink);
  EXPECT_EQ(stream.TakeUsed(), nullptr);
  stream.HandOn(std::make_unique<Numbers>(0, 10));
  std::unique_ptr<StoredRows> back;
  for (int i = 0; i < 500 && !back; ++i) {
    back = stream.TakeUsed();
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->size(), 10u);
  stream.Finish(nullptr);
  EXPECT_EQ(seen.values, Range(10));
}

TEST(RowStream, DestroyedUnfinishedItDropsWhatTheSinkHasNotTaken) {
  // A failed statement: the reader stops handing on and the stream goes.
  Seen seen;
  RowBatchSink sink = seen.Sink(std::chrono::milliseconds(20));
  auto start = std::chrono::steady_clock::now();
  {
    RowStream stream(sink);
    for (int b = 0; b < 50; ++b) stream.HandOn(std::make_unique<Numbers>(b * 10, 10));
  }
  // Far less than the 50 x 20 ms the sink would need for every batch.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  EXPECT_LT(seen.values.size(), 500u);
  // What it did see is a prefix, in order.
  EXPECT_EQ(seen.values, Range(static_cast<int>(seen.values.size())));
}

}  // namespace
}  // namespace orvane::sql
