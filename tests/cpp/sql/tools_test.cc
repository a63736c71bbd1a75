#include "sql/tools.h"

#include <gtest/gtest.h>

namespace orvane::sql {
namespace {

TEST(StripSqlWrapping, RemovesWhatModelsWrapAroundSql) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"  SELECT 1\n", "SELECT 1"},
      {"```sql\nSELECT 1\n```", "SELECT 1"},
      {"```\nSELECT 1\n```", "SELECT 1"},
      {"Here it is:\n```SQL\nSELECT 1\n```\nDone.", "SELECT 1"},
      {"<sql_query>SELECT 1</sql_query>", "SELECT 1"},
      {"<SQL_QUERY>\n  SELECT 1\n</SQL_QUERY>", "SELECT 1"},
      {"<sql_query>```sql\nSELECT 1\n```</sql_query>", "SELECT 1"},
      {"```sql SELECT 1```", "SELECT 1"},
      {"SELECT '```' AS fence", "SELECT '```' AS fence"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripSqlWrapping(c.in), c.want) << c.in;
}

TEST(SplitTableNames, AcceptsBothSeparators) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitTableNames("a,b"), (V{"a", "b"}));
  EXPECT_EQ(SplitTableNames("a, b"), (V{"a", "b"}));
  EXPECT_EQ(SplitTableNames(" a ,, \"b\" , a,"), (V{"a", "b"}));
  EXPECT_EQ(SplitTableNames(""), V{});
}

TEST(CompactSchemaText, OneLinePerTableWithinTheBudget) {
  TableInfo orders{"orders", {{"id", "integer", true}, {"customer_id", "integer", false}}, {"id"},
                   {{{"customer_id"}, "customers", {"id"}}}};
  EXPECT_EQ(CompactSchemaText({orders}, 1000), "orders(id integer PK, customer_id integer FK->customers.id)");
  std::vector<TableInfo> many(100, orders);
  std::string cut = CompactSchemaText(many, 100);
  EXPECT_LE(cut.size(), 400u);
  EXPECT_NE(cut.find("more tables not shown"), std::string::npos);
}

}  // namespace
}  // namespace orvane::sql
