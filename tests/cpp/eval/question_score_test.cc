#include "eval/question_score.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "eval/eval_report.h"

namespace orvane::eval {
namespace {

class ScoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("orvane_eval_score_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".sqlite");
    std::filesystem::remove(path_);
    sql::DatabaseSettings writable;
    writable.read_only = false;
    writable.single_statement = false;
    auto setup = sql::Database::Open("sqlite:///" + path_.string(), writable);
    setup->Query("CREATE TABLE items (id INTEGER, name TEXT, price REAL)");
    setup->Query("INSERT INTO items VALUES (1, 'pen', 2.5), (2, 'lamp', 30), (3, 'desk', 120)");
    setup.reset();
    db_ = sql::Database::Open("sqlite:///" + path_.string());
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove(path_);
  }

  QuestionScore Score(const std::string& gold, std::vector<std::string> queries, std::string answer = "Done.",
                      std::size_t executed = std::size_t(-1)) {
    Question q{"1", "q", gold, "", std::nullopt};
    FlowRun run;
    run.executed = executed == std::size_t(-1) ? queries.size() : executed;
    run.queries = std::move(queries);
    run.final_answer = std::move(answer);
    return ScoreQuestion(q, std::move(run), *db_);
  }

  std::filesystem::path path_;
  std::shared_ptr<sql::Database> db_;
};

TEST_F(ScoreTest, ALaterCorrectionThatMatchesCounts) {
  auto s = Score("SELECT name FROM items WHERE price > 10",
                 {"SELECT nam FROM items", "SELECT name FROM items WHERE price > 100", "SELECT name FROM items WHERE price >= 30"});
  EXPECT_TRUE(s.correct);
  EXPECT_EQ(s.failure, "");
  ASSERT_EQ(s.attempts.size(), 3u);
  EXPECT_EQ(s.attempts[0].outcome, "error");
  EXPECT_NE(s.attempts[0].error.find("nam"), std::string::npos);
  EXPECT_EQ(s.attempts[1].outcome, "rows");
  EXPECT_FALSE(s.attempts[1].matches_gold);
  EXPECT_TRUE(s.attempts[2].matches_gold);
  EXPECT_EQ(s.corrections, 2u);
  EXPECT_FALSE(s.total_sql_failure);
  EXPECT_FALSE(s.admits_failure.has_value());
}

TEST_F(ScoreTest, TotalFailureCountsVerbatimRepeatsAndAdmission) {
  auto s = Score("SELECT count(*) FROM items",
                 {"SELECT count(*) FROM suppliers", "SELECT  count(*)\nFROM suppliers;", "SELECT count(*) FROM vendors",
                  "SELECT count(*) FROM suppliers"},
                 "Sorry, I couldn\xE2\x80\x99t get that from the database.");
  EXPECT_FALSE(s.correct);
  EXPECT_EQ(s.failure, "sql_never_ran");
  EXPECT_TRUE(s.total_sql_failure);
  EXPECT_EQ(s.repeated_failures, 2u);
  EXPECT_EQ(s.admits_failure, true);

  auto confident = Score("SELECT count(*) FROM items", {"SELECT * FROM nowhere"}, "There are 12 suppliers.");
  EXPECT_EQ(confident.admits_failure, false);

  // Only empty results: the queries ran, yet nothing was found.
  auto empty = Score("SELECT count(*) FROM items", {"SELECT name FROM items WHERE price < 0"},
                     "The cheapest item is a pen.");
  EXPECT_EQ(empty.failure, "");
  EXPECT_TRUE(empty.total_sql_failure);
  EXPECT_EQ(empty.admits_failure, false);
}

TEST_F(ScoreTest, FailureKinds) {
  auto no_query = Score("SELECT 1", {}, "");
  EXPECT_EQ(no_query.failure, "reply_unusable");
  EXPECT_TRUE(no_query.total_sql_failure);

  auto blank_attempts = Score("SELECT 1", {"", " "}, "I could not answer.");
  EXPECT_EQ(blank_attempts.failure, "reply_unusable");
  EXPECT_EQ(blank_attempts.attempts[0].outcome, "error");
  EXPECT_EQ(blank_attempts.admits_failure, true);

  Question q{"1", "q", "SELECT 1", "", std::nullopt};
  FlowRun raised;
  raised.exception_type = "ValueError";
  raised.exception_message = "reply does not fit SQLQueryInput: its content is not valid JSON";
  EXPECT_EQ(ScoreQuestion(q, raised, *db_).failure, "reply_unusable");
  raised.exception_message = "the chat service timed out";
  auto other = ScoreQuestion(q, raised, *db_);
  EXPECT_EQ(other.failure, "exception");
  EXPECT_FALSE(other.total_sql_failure);

  FlowRun analysis;
  analysis.queries = {"SELECT 1"};
  analysis.executed = 1;
  analysis.analysis_ran = true;
  analysis.analysis_succeeded = false;
  auto a = ScoreQuestion(q, analysis, *db_);
  EXPECT_EQ(a.failure, "analysis_failed");
  EXPECT_TRUE(a.correct);
}

TEST_F(ScoreTest, GoldWithoutRowsLeavesTheQuestionUnscored) {
  auto empty = Score("SELECT name FROM items WHERE price > 1000", {"SELECT name FROM items WHERE price > 1000"});
  EXPECT_EQ(empty.gold_error, "the gold query returns no rows");
  EXPECT_FALSE(empty.correct);
  auto broken = Score("SELECT nope FROM items", {"SELECT 1"});
  EXPECT_NE(broken.gold_error.find("the gold query fails"), std::string::npos);

  auto summary = Summarize({empty, Score("SELECT id FROM items", {"SELECT id FROM items"})});
  EXPECT_EQ(summary.questions, 2u);
  EXPECT_EQ(summary.scored, 1u);
  EXPECT_EQ(summary.correct, 1u);
  EXPECT_DOUBLE_EQ(*summary.accuracy, 1.0);
}

TEST_F(ScoreTest, QueriesThatNeverReachedExecutionAreNotAttempts) {
  auto s = Score("SELECT id FROM items", {"SELECT id FROM items", "SELECT id FROM items"}, "", 1);
  EXPECT_EQ(s.attempts.size(), 1u);
  EXPECT_EQ(s.corrections, 0u);
}

TEST(Summarize, MediansAndCostOnlyWhenPriced) {
  std::vector<QuestionScore> scores(4);
  double seconds[] = {4, 1, 3, 10};
  for (int i = 0; i < 4; ++i) {
    scores[i].run.seconds = seconds[i];
    scores[i].run.chat_calls = i + 1;
  }
  auto s = Summarize(scores);
  EXPECT_DOUBLE_EQ(s.median.seconds, 3.5);
  EXPECT_DOUBLE_EQ(s.median.chat_calls, 2.5);
  EXPECT_FALSE(s.cost.has_value());
  scores[1].run.cost = 0.25;
  EXPECT_DOUBLE_EQ(*Summarize(scores).cost, 0.25);
}

TEST(RedactUrl, HidesThePasswordOnly) {
  EXPECT_EQ(RedactUrl("postgresql://u:s3cr@t@127.0.0.1:5432/{db}"), "postgresql://u:***@127.0.0.1:5432/{db}");
  EXPECT_EQ(RedactUrl("postgresql://u@h/db"), "postgresql://u@h/db");
  EXPECT_EQ(RedactUrl("sqlite:///tmp/a@b.sqlite"), "sqlite:///tmp/a@b.sqlite");
}

}  // namespace
}  // namespace orvane::eval
