/*
 * Checks how token usage is counted and priced. RecordUsage adds a call to the counters that apply
 * to the current thread, and a UsageScope or an attached UsageCounter reports the totals. Cost
 * comes from the current price table, which is shared by the whole process, so the fixture
 * installs a small one before each of its tests and resets it afterwards.
 */
#include "llm/usage.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/errors.h"

namespace orvane::llm {
namespace {

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Prices are per 1000 tokens, as unit_tokens says. One model name is a prefix of the other,
    // which the lookup test relies on.
    SetPriceTable(PriceTable::FromJson(nlohmann::ordered_json::parse(
        R"({"unit_tokens": 1000, "models": {"gpt-4o": {"input": 1, "output": 2},
                                             "gpt-4o-mini": {"input": 0.1, "output": 0.2}}})")));
  }
  void TearDown() override { ResetPriceTable(); }
};

CallUsage Call(const char* model, int in, int out) { return {model, in, out, in + out}; }

TEST_F(UsageTest, ScopeSumsTokensAndCost) {
  RecordUsage(Call("gpt-4o", 1000, 1000));  // no scope open: dropped
  UsageScope scope;
  RecordUsage(Call("gpt-4o", 100, 10));
  RecordUsage(Call("gpt-4o-mini-2024-07-18", 1000, 1000));
  auto t = scope.Totals();
  EXPECT_EQ(t.total_tokens, 2110);
  EXPECT_EQ(t.successful_requests, 2);
  // The tokens are 110 + 2000 = 2110, and the cost is 0.12 + 0.3 = 0.42. The dated model name is
  // charged at the mini price.
  EXPECT_DOUBLE_EQ(t.total_cost, (100 * 1 + 10 * 2) / 1000.0 + (1000 * 0.1 + 1000 * 0.2) / 1000.0);
}

TEST_F(UsageTest, PriceLookupPrefersExactThenLongestDashPrefix) {
  auto table = CurrentPriceTable();
  // Both entries are prefixes of this name; the longer one wins.
  EXPECT_DOUBLE_EQ(table->Find("gpt-4o-mini-2024-07-18")->input, 0.1);
  EXPECT_DOUBLE_EQ(table->Find("gpt-4o-2024-08-06")->input, 1);
  EXPECT_FALSE(table->Find("gpt-4").has_value());
  // "gpt-4o" is a prefix here too, but no dash follows it, so it does not match.
  EXPECT_FALSE(table->Find("gpt-4oo").has_value());
}

TEST_F(UsageTest, UnknownModelCountsTokensAtNoCost) {
  UsageScope scope;
  RecordUsage(Call("who-knows", 3, 4));
  EXPECT_EQ(scope.Totals().total_tokens, 7);
  EXPECT_EQ(scope.Totals().total_cost, 0);
}

TEST_F(UsageTest, WorkersWithoutScopeCountIntoOpenScopes) {
  UsageScope scope;
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([] {
      for (int j = 0; j < 100; ++j) RecordUsage(Call("gpt-4o", 1, 1));
    });
  }
  for (auto& w : workers) w.join();
  // 4 threads x 100 calls x 2 tokens; joining first ensures that every call is in.
  EXPECT_EQ(scope.Totals().total_tokens, 800);
}

TEST_F(UsageTest, AttachmentKeepsConcurrentRunsApart) {
  UsageScope mine;
  // Taken on this thread, where the scope is open, so that the helper can attach to it later.
  UsageCounters handed = CurrentUsageCounters();
  auto other = std::make_shared<UsageCounter>();
  std::thread worker([&] {
    // The attachment replaces the fallback to open scopes: these 10 tokens reach other and not
    // mine.
    UsageAttachment attach({other});
    RecordUsage(Call("gpt-4o", 5, 5));
  });
  worker.join();
  std::thread helper([&] {
    UsageAttachment attach(handed);
    RecordUsage(Call("gpt-4o", 1, 1));
  });
  helper.join();
  EXPECT_EQ(other->Totals().total_tokens, 10);
  EXPECT_EQ(mine.Totals().total_tokens, 2);
}

TEST_F(UsageTest, NestedScopesBothCount) {
  UsageScope outer;
  RecordUsage(Call("gpt-4o", 1, 0));
  {
    UsageScope inner;
    RecordUsage(Call("gpt-4o", 1, 0));
    EXPECT_EQ(inner.Totals().total_tokens, 1);
  }
  EXPECT_EQ(outer.Totals().total_tokens, 2);
}

TEST(PriceTable, RejectsMalformedTables) {
  for (const char* text : {R"([])", R"({"models": 1})", R"({"models": {"m": {"input": 1}}})",
                           R"({"unit_tokens": 0, "models": {}})", R"({"models": {"m": {"input": -1, "output": 1}}})"}) {
    EXPECT_THROW(PriceTable::FromJson(nlohmann::ordered_json::parse(text)), ValueError) << text;
  }
  EXPECT_THROW(PriceTable::FromFile("/nonexistent/prices.json"), ValueError);
}

TEST(PriceTable, PackagedTableLoads) {
  const char* src = std::getenv("ORVANE_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "ORVANE_SOURCE_DIR not set";
  auto table = PriceTable::FromFile(std::string(src) + "/python/orvaneai/query_flow/model_prices.json");
  EXPECT_TRUE(table.Find("gpt-35-turbo").has_value());
  EXPECT_TRUE(table.Find("gpt-4o-2024-08-06").has_value());
}

}  // namespace
}  // namespace orvane::llm
