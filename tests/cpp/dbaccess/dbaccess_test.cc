// Settings, connection strings and answer clean-up of the host-facing
// database functions; nothing here reaches a server.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/console.h"
#include "dbaccess/connection_test.h"
#include "dbaccess/operations.h"
#include "dbaccess/settings.h"
#include "utils/answer_text.h"

namespace orvane::dbaccess {
namespace {

class Printed : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPrintSink([this](std::string_view t) { lines_.emplace_back(t); });
  }
  void TearDown() override { SetPrintSink(nullptr); }
  std::vector<std::string> lines_;
};

ConnectionSettings Settings(std::string host, std::int64_t port, std::string name, std::string user,
                            std::string password) {
  ConnectionSettings s;
  s.host = std::move(host);
  s.port = port;
  s.name = std::move(name);
  s.user = std::move(user);
  s.password = std::move(password);
  return s;
}

TEST(MsSqlConnectionString, ComposesTheFixedForm) {
  EXPECT_EQ(MsSqlConnectionString(Settings("db1", 1433, "sales", "sa", "pw")),
            "DRIVER={SQL Server};SERVER=db1,1433;DATABASE=sales;UID=sa;PWD=pw");
}

TEST(MsSqlConnectionString, BracesValuesThatWouldAddAttributes) {
  struct Case {
    std::string password, expected_tail;
  } cases[] = {
      {"a;Encrypt=no", "PWD={a;Encrypt=no}"},
      {"x}y", "PWD={x}}y}"},
      {" padded ", "PWD={ padded }"},
      {"", "PWD="},
      {"p=w", "PWD=p=w"},
  };
  for (const auto& c : cases) {
    std::string cs = MsSqlConnectionString(Settings("h", 1, "d", "u", c.password));
    EXPECT_EQ(cs.substr(cs.find("PWD=")), c.expected_tail) << c.password;
  }
}

TEST(Redact, MasksEveryOccurrenceOfLongEnoughSecrets) {
  EXPECT_EQ(Redact("user 'hunter2' and hunter2", std::string("hunter2")), "user '***' and ***");
  EXPECT_EQ(Redact("unixODBC", std::string("x")), "unixODBC");
  EXPECT_EQ(Redact("text", std::nullopt), "text");
}

TEST(Settings, EnvironmentAndFallbackPassword) {
  unsetenv("db_user");
  unsetenv("db_password");
  unsetenv("db_host");
  unsetenv("db_name");
  AccessOptions options;
  EXPECT_EQ(options.fallback_password, "vexa");
  options.fallback_password = "from-deployment";
  ConnectionSettings s = SettingsFromEnvironment(options);
  EXPECT_EQ(*s.port, 3306);
  EXPECT_EQ(*s.user, "root");
  EXPECT_EQ(*s.password, "from-deployment");
  EXPECT_FALSE(s.host);
  EXPECT_FALSE(s.name);
  setenv("db_password", "pw", 1);
  setenv("db_host", "h", 1);
  s = SettingsFromEnvironment(options);
  EXPECT_EQ(*s.password, "pw");
  EXPECT_EQ(*s.host, "h");
  unsetenv("db_password");
  unsetenv("db_host");
}

TEST_F(Printed, SettingsCheckInMapOrder) {
  ConnectionSettings s;
  s.user = "";
  s.password = "p";
  s.port.reset();
  std::vector<std::string> invalid = InvalidSettingNames(SettingsMap(s));
  EXPECT_EQ(invalid, (std::vector<std::string>{"db_name", "db_user", "db_host", "db_port"}));
  PrintSettingsCheck(invalid);
  PrintSettingsCheck({});
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "The following configuration variables are invalid: db_name, db_user, db_host, db_port\n",
                        "All configuration variables are set correctly.\n"}));
}

TEST(TestConnection, UnknownEnginesAnswerWithoutConnecting) {
  for (const char* engine : {"mysql", "MSSQL", "Oracle", ""})
    EXPECT_EQ(TestConnection(engine, Settings("h", 1, "d", "u", "p"), AccessOptions{}), kUnsupportedEngine);
}

TEST_F(Printed, BadPortFailsEveryOpenerWithoutRaising) {
  ConnectionSettings s = Settings("127.0.0.1", 1, "d", "u", "secret-pw");
  s.port.reset();
  s.port_error = "the port must be an integer, not list";
  EXPECT_EQ(TestConnection("MySQL", s, AccessOptions{}),
            "Failed to connect to MySQL database: the port must be an integer, not list");
  EXPECT_EQ(OpenMySqlConnection(s, AccessOptions{}), nullptr);
  EXPECT_EQ(OpenPostgresConnection(s, AccessOptions{}), nullptr);
  EXPECT_FALSE(RunPostgresStatement(s, "select 1", AccessOptions{}, [](const sql::StoredRows&) {}));
  EXPECT_FALSE(MySqlSchema(s, AccessOptions{}));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "Failed to connect to the database: the port must be an integer, not list\n",
                        "The error 'the port must be an integer, not list' occurred\n",
                        "The error 'the port must be an integer, not list' occurred\n",
                        "Failed to connect to the database: the port must be an integer, not list\n"}));
}

TEST(CleanJsonFences, RemovesMarkersAnywhereThenStrips) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"```JSON\n{}\n```", "JSON\n{}"},
      {"a```b```json c", "ab c"},
      {"\xE3\x80\x80 x \xC2\xA0", "x"},  // ideographic and no-break spaces
      {"\xC3\xA9", "\xC3\xA9"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::CleanJsonFences(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvane::dbaccess
