#include "sql/url.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace orvane::sql {
namespace {

TEST(ParseDatabaseUrl, ReadsEveryPart) {
  struct Case {
    const char* url;
    Dialect dialect;
    const char* driver;
    const char* user;
    const char* password;
    const char* host;
    int port;
    const char* database;
  };
  const Case cases[] = {
      {"postgresql+psycopg2://u:p@db.local:5432/sales", Dialect::kPostgreSQL, "psycopg2", "u", "p", "db.local", 5432, "sales"},
      {"mysql+pymysql://u:p%40ss%2Fw@127.0.0.1:3306/my%20db", Dialect::kMySQL, "pymysql", "u", "p@ss/w", "127.0.0.1", 3306, "my db"},
      {"mssql+pyodbc://sa:x@sql:1433/master?driver=ODBC+Driver+18+for+SQL+Server", Dialect::kMsSQL, "pyodbc", "sa", "x", "sql", 1433, "master"},
      {"postgresql://u@h/d", Dialect::kPostgreSQL, "", "u", "", "h", 0, "d"},
      {"MYSQL://u:p@[::1]:3307/d", Dialect::kMySQL, "", "u", "p", "::1", 3307, "d"},
      {"postgresql://us%3Aer:pa:ss@h:1/d", Dialect::kPostgreSQL, "", "us:er", "pa:ss", "h", 1, "d"},
      {"sqlite:///data/app.db", Dialect::kSQLite, "", "", "", "", 0, "data/app.db"},
      {"sqlite:////abs/app.db", Dialect::kSQLite, "", "", "", "", 0, "/abs/app.db"},
      {"sqlite://", Dialect::kSQLite, "", "", "", "", 0, ":memory:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    DatabaseUrl u = ParseDatabaseUrl(c.url);
    EXPECT_EQ(u.dialect, c.dialect);
    EXPECT_EQ(u.driver, c.driver);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.password, c.password);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.database, c.database);
  }
  EXPECT_EQ(ParseDatabaseUrl("mssql://a:b@h/d?driver=SQL+Server").QueryValue("driver"), "SQL Server");
}

TEST(ParseDatabaseUrl, BadUrlsSayWhatIsWrongWithoutThePassword) {
  struct Case {
    const char* url;
    const char* says;
  };
  const Case cases[] = {
      {"no-scheme", "dialect://"},
      {"oracle://u:secret@h/d", "unknown dialect 'oracle'"},
      {"postgresql://u:secret@h:54x/d", "port must be a number"},
      {"postgresql://u:secret@h:99999/d", "port"},
      {"postgresql://u:secret@h:/d", "empty port"},
      {"mysql://u:secret@/d", "no host"},
      {"mysql://u:secret%zz@h/d", "percent escape in the password"},
      {"sqlite:relative.db", "dialect://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      ParseDatabaseUrl(c.url);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

TEST(RedactedUrl, HidesThePassword) {
  EXPECT_EQ(RedactedUrl("postgresql://u:secret@h:1/d"), "postgresql://u:***@h:1/d");
  EXPECT_EQ(RedactedUrl("sqlite:///x.db"), "sqlite:///x.db");
}

}  // namespace
}  // namespace orvane::sql
