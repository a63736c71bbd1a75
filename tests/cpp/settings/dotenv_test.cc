#include "settings/dotenv.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "settings/azure_deployment.h"

namespace orvane::settings {
namespace {

namespace fs = std::filesystem;

TEST(ParseDotEnv, ReadsTheUsualForms) {
  std::vector<int> bad;
  auto entries = ParseDotEnv(
      "# comment\n"
      "\n"
      "A=plain value  \n"
      "  export B = spaced # trailing comment\n"
      "C='single # kept \\n'\n"
      "D=\"dq \\\"x\\\"\\n\\tend\"  # c\n"
      "E=\n"
      "F=a#b\n"
      "G=\"two\nlines\"\r\n"
      "not a line\n"
      "H='unclosed\n"
      "I=last\n"
      "I=again",
      &bad);
  std::vector<DotEnvEntry> want = {
      {"A", "plain value"}, {"B", "spaced"},  {"C", "single # kept \\n"},
      {"D", "dq \"x\"\n\tend"}, {"E", ""}, {"F", "a#b"}, {"G", "two\nlines"},
      {"I", "last"}, {"I", "again"}};
  EXPECT_EQ(entries, want);
  EXPECT_EQ(bad, (std::vector<int>{11, 12}));
}

// Values the environment or Python's str cannot hold are skipped with
// their line number; the lines around them still load, and a skipped
// quoted value that spans lines does not shift later line numbers.
TEST(ParseDotEnv, SkipsValuesWithNulOrBytesThatAreNotUtf8) {
  using namespace std::string_literals;
  std::vector<int> bad;
  auto entries = ParseDotEnv(
      "A=ok\n"
      "B=nul\0here\n"s
      "C=\xff\xfe\n"
      "D='two\nlines\xc3('\n"
      "E=\xed\xa0\x80\n"      // a surrogate
      "F=\xc0\xaf\n"          // an overlong '/'
      "G=caf\xc3\xa9 \xf0\x9f\x98\x80\n"
      "H=\"\\\\0 is text\"\n",
      &bad);
  std::vector<DotEnvEntry> want = {{"A", "ok"}, {"G", "caf\xc3\xa9 \xf0\x9f\x98\x80"}, {"H", "\\0 is text"}};
  EXPECT_EQ(entries, want);
  EXPECT_EQ(bad, (std::vector<int>{2, 3, 4, 6, 7}));
}

class DotEnvDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    root_ = fs::temp_directory_path() / ("orvane_dotenv_" + std::to_string(::getpid()));
    fs::create_directories(root_ / "a" / "b");
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(root_);
  }
  void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  fs::path old_, root_;
};

TEST_F(DotEnvDir, FindsTheNearestFileUpwards) {
  EXPECT_EQ(FindDotEnv(root_ / "a" / "b"), std::nullopt);
  Write(root_ / ".env", "X=1\n");
  EXPECT_EQ(FindDotEnv(root_ / "a" / "b"), root_ / ".env");
  Write(root_ / "a" / ".env", "X=2\n");
  EXPECT_EQ(FindDotEnv(root_ / "a" / "b"), root_ / "a" / ".env");
  fs::create_directory(root_ / "a" / "b" / ".env");  // a directory is not a .env file
  EXPECT_EQ(FindDotEnv(root_ / "a" / "b"), root_ / "a" / ".env");
}

TEST_F(DotEnvDir, LoadSetsOnlyUnsetVariables) {
  ::setenv("ORVANE_T_PRESET", "from env", 1);
  ::setenv("ORVANE_T_EMPTY", "", 1);
  ::unsetenv("ORVANE_T_NEW");
  Write(root_ / ".env", "ORVANE_T_PRESET=file\nORVANE_T_EMPTY=file\nORVANE_T_NEW=file value\n");
  fs::current_path(root_ / "a");
  DotEnvLoad load = LoadDotEnv();
  ASSERT_TRUE(load.path);
  EXPECT_EQ(load.set, (std::vector<DotEnvEntry>{{"ORVANE_T_NEW", "file value"}}));
  EXPECT_STREQ(std::getenv("ORVANE_T_PRESET"), "from env");
  EXPECT_STREQ(std::getenv("ORVANE_T_EMPTY"), "");
  EXPECT_STREQ(std::getenv("ORVANE_T_NEW"), "file value");
}

TEST(AzureDeployment, ReadsItsFourVariablesAndMapsThem) {
  ::setenv("CHAT_4_API_BASE", "https://example.invalid", 1);
  ::setenv("CHAT_4_DEPLOPMENT_NAME", "gpt4", 1);
  ::unsetenv("CHAT_4_API_KEY");
  ::setenv("CHAT_4_API_VERSION", "", 1);
  ::setenv("CHAT_4_DEPLOYMENT_NAME", "not read", 1);
  AzureDeployment d = ReadAzureDeployment(kChat4Variables);
  EXPECT_EQ(d.ToMap(), (Map{{"azure_endpoint", Value("https://example.invalid")},
                            {"api_key", Value()},
                            {"api_version", Value("")},
                            {"azure_deployment", Value("gpt4")}}));
  EXPECT_EQ(d.Field("api_key"), &d.api_key);
  EXPECT_EQ(d.Field("model"), nullptr);
}

}  // namespace
}  // namespace orvane::settings
