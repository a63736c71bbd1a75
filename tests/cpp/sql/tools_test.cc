#include "sql/tools.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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

TEST(SchemaText, CreateTableAndSampleRowsAsTheModelSeesThem) {
  TableInfo orders{"orders",
                   {{"id", "integer", true}, {"customer_id", "integer", false}, {"note", "text", false}},
                   {"id"},
                   {{{"customer_id"}, "customers", {"id"}}, {{"id", "customer_id"}, "pairs", {"a", "b"}}}};
  TableInfo plain{"plain", {{"x", "integer", false}}, {}, {}};
  ResultSet rows;
  rows.columns = {"id", "customer_id", "note"};
  // A value is cut after 4 characters, never inside one ("é" is two bytes).
  rows.rows = {{Value(1), Value(nullptr), Value(std::string("caf\xc3\xa9 au lait"))},
               {Value(2), Value(7), Value(std::string("abcd"))}};
  std::map<std::string, ResultSet> samples{{"orders", rows}};
  const std::string ddl =
      "CREATE TABLE orders (\n\tid integer NOT NULL, \n\tcustomer_id integer, \n\tnote text, "
      "\n\tPRIMARY KEY (id), \n\tFOREIGN KEY(customer_id) REFERENCES customers (id), "
      "\n\tFOREIGN KEY(id, customer_id) REFERENCES pairs (a, b)\n)";
  const std::string plain_ddl = "CREATE TABLE plain (\n\tx integer\n)";
  EXPECT_EQ(SchemaText({orders, plain}, nullptr, 3, 4), ddl + "\n\n" + plain_ddl);
  EXPECT_EQ(SchemaText({orders, plain}, &samples, 3, 4),
            ddl + "\n\n/*\n3 rows from orders table:\nid\tcustomer_id\tnote\n1\tNone\tcaf\xc3\xa9\n2\t7\tabcd\n*/\n\n" +
                plain_ddl);
}

}  // namespace
}  // namespace orvane::sql
