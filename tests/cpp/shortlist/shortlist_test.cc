#include "shortlist/shortlist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "shortlist/table_index.h"

namespace orvane::shortlist {
namespace {

using Names = std::vector<std::string>;

bool Has(const Names& names, const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); }

// A shop schema among unrelated filler tables, so that a lexical ranking
// has something to tell apart.
class ShopDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("orvane_shortlist_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    std::filesystem::remove(path_);
    sql::DatabaseSettings writable;
    writable.read_only = false;
    auto w = sql::Database::Open(Url(), writable);
    w->Query("CREATE TABLE customers (id INTEGER PRIMARY KEY, full_name TEXT, country TEXT)");
    w->Query("INSERT INTO customers VALUES (1, 'Ada Byron', 'Ruritania'), (2, 'Bo Li', 'Freedonia')");
    w->Query("CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id), placed DATE)");
    w->Query("CREATE TABLE products (id INTEGER PRIMARY KEY, title TEXT, unit_price REAL)");
    w->Query("INSERT INTO products VALUES (1, 'Zeppelin kit', 9.5)");
    w->Query("CREATE TABLE OrderItems (order_id INTEGER REFERENCES orders(id), "
             "product_id INTEGER REFERENCES products(id), quantity INTEGER)");
    for (int i = 0; i < 30; ++i)
      w->Query("CREATE TABLE filler_" + std::to_string(i) + " (id INTEGER PRIMARY KEY, reading_" +
               std::to_string(i) + " REAL, sensor_label TEXT)");
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string Url() const { return "sqlite:///" + path_.string(); }
  std::shared_ptr<sql::Database> Open(int budget, int size = 3) {
    sql::DatabaseSettings s;
    s.shortlist_token_budget = budget;
    s.shortlist_size = size;
    return sql::Database::Open(Url(), s);
  }
  std::filesystem::path path_;
};

TEST_F(ShopDatabase, UnderTheBudgetOrWithItOffThereIsNoShortlist) {
  auto roomy = Open(1000000);
  EXPECT_EQ(ShortlistFor(roomy, "orders per customer", roomy->TableNames()), std::nullopt);
  EXPECT_GT(StateFor(roomy)->full_schema_tokens, 100u);
  EXPECT_EQ(StateFor(roomy)->index, nullptr);  // no index is built when it is not needed
  auto off = Open(0);
  EXPECT_EQ(ShortlistFor(off, "orders per customer", off->TableNames()), std::nullopt);
}

TEST_F(ShopDatabase, FindsTablesByNameColumnValueAndJoins) {
  auto db = Open(50);
  Names all = db->TableNames();
  struct Case {
    const char* question;
    Names must;
  };
  const Case cases[] = {
      // plural and singular meet through the stemmer
      {"How many orders did each customer place?", {"orders", "customers"}},
      // a column name
      {"What is the average unit price?", {"products"}},
      // a sample value only
      {"Who lives in Ruritania?", {"customers"}},
      // a camel-case table name, and the tables its keys join
      {"Total quantity of order items", {"OrderItems", "orders", "products"}},
  };
  for (const auto& c : cases) {
    auto got = ShortlistFor(db, c.question, all);
    ASSERT_TRUE(got.has_value()) << c.question;
    for (const auto& n : c.must) EXPECT_TRUE(Has(*got, n)) << c.question << ": " << n;
    EXPECT_LE(got->size(), 3u + 4u) << c.question;
    EXPECT_FALSE(Has(*got, "filler_7")) << c.question;
    EXPECT_TRUE(std::is_sorted(got->begin(), got->end())) << "the candidates' order is kept";
  }
}

TEST_F(ShopDatabase, StaysWithinTheCandidatesAndBoundedWithoutAMatch) {
  auto db = Open(50);
  auto only = ShortlistFor(db, "orders per customer", {"orders", "products"});
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, (Names{"orders"}));
  // No word of the question is anywhere: the most referenced tables, at most shortlist_size.
  auto none = ShortlistFor(db, "Xyzzy?", db->TableNames());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->empty());
  EXPECT_LE(none->size(), 3u + 4u);
  EXPECT_TRUE(Has(*none, "orders") || Has(*none, "customers") || Has(*none, "products"));
}

TEST_F(ShopDatabase, TheIndexIsCachedWithTheSchemaAndRebuiltAfterARefresh) {
  auto db = Open(50);
  auto first = StateFor(db);
  EXPECT_EQ(StateFor(db), first);
  {
    sql::DatabaseSettings writable;
    writable.read_only = false;
    sql::Database::Open(Url(), writable)->Query("CREATE TABLE warehouses (id INTEGER PRIMARY KEY, city TEXT)");
  }
  EXPECT_EQ(StateFor(db), first) << "cached until the schema is refreshed";
  db->Refresh();
  auto second = StateFor(db);
  EXPECT_NE(second, first);
  auto got = ShortlistFor(db, "Which city has a warehouse?", db->TableNames());
  ASSERT_TRUE(got);
  EXPECT_TRUE(Has(*got, "warehouses"));
}

std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// Comments written on tables and columns rank a table that neither its name,
// its columns nor its values give away; each engine keeps them elsewhere.
TEST(CatalogComments, RankTablesOnTheServerEngines) {
  int engines = 0;
  for (const auto& [prefix, dialect] : {std::pair{"PG", "postgresql"}, std::pair{"MYSQL", "mysql"}}) {
    std::string p = std::string("ORVANE_TEST_") + prefix + "_";
    if (Env(p + "HOST").empty()) continue;
    ++engines;
    std::string url = std::string(dialect) + "://" + Env(p + "USER") + ":" + Env(p + "PASSWORD") + "@" +
                      Env(p + "HOST") + ":" + Env(p + "PORT") + "/" + Env(p + "DB");
    std::string suffix = std::to_string(::getpid());
    std::string t1 = "sl_t1_" + suffix, t2 = "sl_t2_" + suffix;
    sql::DatabaseSettings writable;
    writable.read_only = false;
    auto w = sql::Database::Open(url, writable);
    bool pg = std::string(dialect) == "postgresql";
    if (pg) {
      w->Query("CREATE TABLE " + t1 + " (id integer, qty integer)");
      w->Query("COMMENT ON TABLE " + t1 + " IS 'zorbulation figures per quarter'");
      w->Query("CREATE TABLE " + t2 + " (id integer, val integer)");
      w->Query("COMMENT ON COLUMN " + t2 + ".val IS 'frobnication level'");
    } else {
      w->Query("CREATE TABLE " + t1 + " (id integer, qty integer) COMMENT 'zorbulation figures per quarter'");
      w->Query("CREATE TABLE " + t2 + " (id integer, val integer COMMENT 'frobnication level')");
    }
    sql::DatabaseSettings s;
    s.shortlist_token_budget = 1;
    s.shortlist_size = 1;
    auto db = sql::Database::Open(url, s);
    auto first = ShortlistFor(db, "Show the zorbulation figures", db->TableNames());
    auto second = ShortlistFor(db, "Average frobnication level?", db->TableNames());
    w->Query("DROP TABLE " + t1);
    w->Query("DROP TABLE " + t2);
    ASSERT_TRUE(first && second) << dialect;
    EXPECT_EQ(*first, Names{t1}) << dialect;
    EXPECT_EQ(*second, Names{t2}) << dialect;
  }
  if (engines == 0) GTEST_SKIP() << "no PostgreSQL or MySQL server configured (scripts/services start)";
}

TEST(IdentifierWords, SplitsTheWaysNamesAreWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"order_items", "order items"},   {"OrderItems", "order items"},  {"HTTPServer2", "http server 2"},
      {"dbo.Sales-Q3", "dbo sales q 3"}, {"  ", ""},                     {"Ünïcode_ok", "Ünïcode ok"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(IdentifierWords(in), want) << in;
}

TEST(MatchQuery, QuotesWordsAndDropsFillers) {
  EXPECT_EQ(MatchQuery("What are the \"orders\" of customer 12?"), "\"orders\" OR \"customer\" OR \"12\"");
  EXPECT_EQ(MatchQuery("what is the?"), "");
  EXPECT_EQ(MatchQuery("code K7Q-2291 of customerId"),
            "\"code\" OR \"k7q\" OR \"7\" OR \"2291\" OR \"customerid\" OR \"customer\" OR \"id\"");
  // FTS5 syntax in a question is only words to the query.
  EXPECT_EQ(MatchQuery("a* NEAR(b) OR c:d"), "\"near\" OR \"b\" OR \"c\" OR \"d\"");
}

}  // namespace
}  // namespace orvane::shortlist
