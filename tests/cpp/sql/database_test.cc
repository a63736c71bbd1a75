// The handle on SQLite (always) and on the test servers (when the
// ORVANE_TEST_* variables of scripts/services are set).
#include "sql/database.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/errors.h"
#include "sql/errors.h"
#include "sql/tools.h"

namespace orvane::sql {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The URL of a test server ("PG" or "MYSQL"), or "" when it is not set up;
// a failure then when ORVANE_REQUIRE_SERVICES=1 (CI), where a missing server
// must not pass as a skipped test.
std::string ServerUrl(const std::string& prefix, const std::string& dialect) {
  std::string p = "ORVANE_TEST_" + prefix + "_";
  std::string host = Env((p + "HOST").c_str()), port = Env((p + "PORT").c_str());
  if (host.empty() || port.empty()) {
    if (Env("ORVANE_REQUIRE_SERVICES") == "1") ADD_FAILURE() << p << "* not set, and ORVANE_REQUIRE_SERVICES=1";
    return "";
  }
  return dialect + "://" + Env((p + "USER").c_str()) + ":" + Env((p + "PASSWORD").c_str()) + "@" + host +
         ":" + port + "/" + Env((p + "DB").c_str());
}

class SQLiteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("orvane_db_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    std::filesystem::remove(path_);
    DatabaseSettings writable;
    writable.read_only = false;
    auto w = Database::Open(Url(), writable);
    w->Query("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL)");
    w->Query("INSERT INTO t VALUES (1, 'a', 1.5), (2, 'it''s', NULL)");
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string Url() const { return "sqlite:///" + path_.string(); }
  std::filesystem::path path_;
};

TEST_F(SQLiteFile, RunPrintsRowsAsPython) {
  auto db = Database::Open(Url());
  EXPECT_EQ(db->Run("SELECT * FROM t ORDER BY id"), "[(1, 'a', 1.5), (2, \"it's\", None)]");
  EXPECT_EQ(db->Run("SELECT id FROM t WHERE id = 1"), "[(1,)]");
  EXPECT_EQ(db->Run("SELECT * FROM t WHERE id > 5"), "");
  EXPECT_EQ(db->Run("SELECT id, name FROM t ORDER BY id", "one", true), "[{'id': 1, 'name': 'a'}]");
  EXPECT_THROW(db->Run("SELECT 1", "many"), ValueError);
}

TEST_F(SQLiteFile, GuardsHold) {
  auto db = Database::Open(Url());
  const char* refused[] = {"DELETE FROM t", "DROP TABLE t", "SELECT 1; DROP TABLE t",
                           "ATTACH DATABASE ':memory:' AS x", "PRAGMA query_only = 0"};
  for (const char* sql : refused) EXPECT_THROW(db->Run(sql), DatabaseError) << sql;
  EXPECT_EQ(db->Run("SELECT count(*) FROM t"), "[(2,)]");
  EXPECT_EQ(db->Run("SELECT 1; -- trailing comment"), "[(1,)]");
}

TEST_F(SQLiteFile, StatementTimeLimit) {
  DatabaseSettings s;
  s.statement_timeout_seconds = 0.2;
  auto db = Database::Open(Url(), s);
  const char* forever =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  try {
    db->Run(forever);
    FAIL() << "no time limit";
  } catch (const OperationalError& e) {
    EXPECT_NE(std::string(e.what()).find("time limit"), std::string::npos) << e.what();
  }
  EXPECT_EQ(db->Run("SELECT 2"), "[(2,)]");
}

// Replies with a scripted text and counts its calls.
class ScriptedChatModel : public llm::ChatModel {
 public:
  explicit ScriptedChatModel(std::string reply) : reply_(std::move(reply)) {}
  std::string Invoke(const std::vector<llm::Message>& messages) override {
    ++calls;
    last_prompt = messages.back().content;
    return reply_;
  }
  int calls = 0;
  std::string last_prompt;

 private:
  std::string reply_;
};

TEST_F(SQLiteFile, CheckerCallsTheModelOnlyForRejectedQueries) {
  auto db = Database::Open(Url());
  auto model = std::make_shared<ScriptedChatModel>("```sql\nSELECT name FROM t\n```");
  QueryCheckerTool checker(db, model);
  EXPECT_EQ(checker.Run("<sql_query>SELECT id FROM t</sql_query>"), "SELECT id FROM t");
  EXPECT_EQ(model->calls, 0);
  EXPECT_EQ(checker.Run("SELECT nam FROM t"), "SELECT name FROM t");
  EXPECT_EQ(model->calls, 1);
  EXPECT_NE(model->last_prompt.find("no such column: nam"), std::string::npos);
}

TEST(Database, RefusedConnectionNamesTheServerNotThePassword) {
  DatabaseSettings s;
  s.connect_timeout_seconds = 2;
  for (const char* url : {"postgresql://u:hunter2@127.0.0.1:1/d", "mysql://u:hunter2@127.0.0.1:1/d"}) {
    try {
      Database::Open(url, s);
      ADD_FAILURE() << url;
    } catch (const OperationalError& e) {
      std::string m = e.what();
      EXPECT_NE(m.find("127.0.0.1:1"), std::string::npos) << m;
      EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
    }
  }
}

// A dropped connection is re-opened once: the server ends the session
// from another connection, and the next call still succeeds.
TEST(Database, ReconnectsOnceAfterTheServerDropsTheSession) {
  struct Case {
    const char* prefix;
    const char* dialect;
    const char* whoami;
    std::string kill;  // followed by the session id
  };
  const Case cases[] = {{"PG", "postgresql", "SELECT pg_backend_pid()", "SELECT pg_terminate_backend("},
                        {"MYSQL", "mysql", "SELECT CONNECTION_ID()", "KILL "}};
  int ran = 0;
  for (const auto& c : cases) {
    std::string url = ServerUrl(c.prefix, c.dialect);
    if (url.empty()) continue;
    ++ran;
    auto db = Database::Open(url);
    std::string id = db->Run(c.whoami);  // "[(1234,)]"
    id = id.substr(2, id.size() - 5);
    DatabaseSettings writable;
    writable.read_only = false;
    auto admin = Database::Open(url, writable);
    admin->Query(c.kill + id + (c.kill.back() == '(' ? ")" : ""));
    EXPECT_EQ(db->Run("SELECT 7"), "[(7,)]") << c.dialect;
    EXPECT_NE(db->Run(c.whoami), "[(" + id + ",)]") << c.dialect;
  }
  if (!ran) GTEST_SKIP() << "no test servers (scripts/services start)";
}

TEST(Database, ServerTimeLimitAndOneStatement) {
  struct Case {
    const char* prefix;
    const char* dialect;
    const char* slow;
  };
  const Case cases[] = {{"PG", "postgresql", "SELECT pg_sleep(5)"}, {"MYSQL", "mysql", "SELECT SLEEP(5)"}};
  int ran = 0;
  for (const auto& c : cases) {
    std::string url = ServerUrl(c.prefix, c.dialect);
    if (url.empty()) continue;
    ++ran;
    DatabaseSettings s;
    s.statement_timeout_seconds = 0.3;
    auto db = Database::Open(url, s);
    auto start = std::chrono::steady_clock::now();
    // MariaDB ends SLEEP() early and returns 1 instead of failing.
    try {
      std::string r = db->Run(c.slow);
      EXPECT_EQ(r, "[(1,)]") << c.dialect;
    } catch (const OperationalError&) {
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.dialect;
    EXPECT_THROW(db->Run("SELECT 1; SELECT 2"), DatabaseError) << c.dialect;
    EXPECT_EQ(db->Run("SELECT 3"), "[(3,)]");
  }
  if (!ran) GTEST_SKIP() << "no test servers (scripts/services start)";
}

}  // namespace
}  // namespace orvane::sql
