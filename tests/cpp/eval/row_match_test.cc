#include "eval/row_match.h"

#include <gtest/gtest.h>

namespace orvane::eval {
namespace {

sql::ResultSet Rows(std::vector<std::string> columns, std::vector<std::vector<Value>> rows) {
  sql::ResultSet rs;
  rs.columns = std::move(columns);
  rs.rows = std::move(rows);
  return rs;
}

TEST(HasOuterOrderBy, OnlyTheOutermostClauseCounts) {
  struct Case {
    const char* sql;
    bool ordered;
  };
  const Case cases[] = {
      {"SELECT a FROM t ORDER BY a DESC", true},
      {"select a from t order\n  by a limit 3", true},
      {"SELECT a FROM t ORDER /* why */ BY a", true},
      {"SELECT a FROM (SELECT a FROM t ORDER BY a) s", false},
      {"SELECT a, rank() OVER (ORDER BY b) FROM t", false},
      {"SELECT 'ORDER BY' FROM t", false},
      {"SELECT \"order\" FROM t -- ORDER BY a", false},
      {"SELECT a AS \"x) ORDER BY (\" FROM t", false},
      {"SELECT border FROM border_info", false},
      {"SELECT a FROM t UNION SELECT b FROM u ORDER BY 1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HasOuterOrderBy(c.sql), c.ordered) << c.sql;
}

TEST(CellKey, EnginesTypesOfOneValueCompareEqual) {
  // PostgreSQL numeric and SQLite float; integral floats and integers; a
  // date and the same date kept as text; booleans as 0/1.
  EXPECT_EQ(CellKey(Value(Decimal{"33.3333333333333333"})), CellKey(Value(100.0 / 3)));
  EXPECT_EQ(CellKey(Value(Decimal{"12.00"})), CellKey(Value(std::int64_t{12})));
  EXPECT_EQ(CellKey(Value(12.0)), CellKey(Value(12)));
  EXPECT_EQ(CellKey(Value(Date{2020, 3, 1})), CellKey(Value("2020-03-01")));
  EXPECT_EQ(CellKey(Value(DateTime{{2020, 3, 1}, {9, 5, 0, 0, std::nullopt}})), CellKey(Value("2020-03-01 09:05:00")));
  EXPECT_EQ(CellKey(Value(true)), CellKey(Value(1)));
  EXPECT_EQ(CellKey(Value(Decimal{"123456789012345678901"})), CellKey(Value(Decimal{"123456789012345678901.000"})));

  EXPECT_NE(CellKey(Value(Decimal{"123456789012345678901"})), CellKey(Value(Decimal{"123456789012345678902"})));
  EXPECT_NE(CellKey(Value()), CellKey(Value("")));
  EXPECT_NE(CellKey(Value()), CellKey(Value(0)));
  EXPECT_NE(CellKey(Value("12")), CellKey(Value(12)));
  EXPECT_NE(CellKey(Value(2.5)), CellKey(Value(2.51)));
}

TEST(RowsMatch, MultisetsWithColumnOrderIgnored) {
  auto gold = Rows({"id", "name"}, {{1, "a"}, {2, "b"}, {2, "b"}});
  // Other column order, other row order, other column names: a match.
  EXPECT_TRUE(RowsMatch(gold, Rows({"n", "i"}, {{"b", 2}, {"a", 1}, {"b", 2}}), false));
  // A duplicate row lost, an extra column, a different value: no match.
  EXPECT_FALSE(RowsMatch(gold, Rows({"id", "name"}, {{1, "a"}, {2, "b"}}), false));
  EXPECT_FALSE(RowsMatch(gold, Rows({"id", "name", "x"}, {{1, "a", 0}, {2, "b", 0}, {2, "b", 0}}), false));
  EXPECT_FALSE(RowsMatch(gold, Rows({"id", "name"}, {{1, "a"}, {2, "b"}, {3, "b"}}), false));
}

TEST(RowsMatch, OrderedComparesPositionByPosition) {
  auto gold = Rows({"name"}, {{"dear"}, {"cheap"}});
  auto reversed = Rows({"name"}, {{"cheap"}, {"dear"}});
  EXPECT_FALSE(RowsMatch(gold, reversed, true));
  EXPECT_TRUE(RowsMatch(gold, reversed, false));
  EXPECT_TRUE(RowsMatch(gold, Rows({"x"}, {{"dear"}, {"cheap"}}), true));
}

}  // namespace
}  // namespace orvane::eval
