#include "eval/question_set.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace orvane::eval {
namespace {

TEST(ParseQuestions, JsonLinesAndListReadAlike) {
  const char* lines =
      "{\"question\": \"How many?\", \"gold_sql\": \"SELECT 1\", \"db\": \"shop\"}\n"
      "\n"
      "{\"question\": \"Which?\", \"gold_sql\": \"SELECT 2\", \"id\": 7, \"ordered\": false, \"extra\": 1}\r\n";
  const char* list =
      "[{\"question\": \"How many?\", \"gold_sql\": \"SELECT 1\", \"db\": \"shop\"},"
      " {\"question\": \"Which?\", \"gold_sql\": \"SELECT 2\", \"id\": 7, \"ordered\": false}]";
  for (const char* text : {lines, list}) {
    auto qs = ParseQuestions(text);
    ASSERT_EQ(qs.size(), 2u) << text;
    EXPECT_EQ(qs[0].id, "1");
    EXPECT_EQ(qs[0].db, "shop");
    EXPECT_FALSE(qs[0].ordered.has_value());
    EXPECT_EQ(qs[1].id, "7");
    EXPECT_EQ(qs[1].db, "");
    EXPECT_EQ(qs[1].ordered, false);
  }
}

TEST(ParseQuestions, ABadEntryRefusesTheFileAndSaysWhere) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "empty"},
      {"{\"question\": \"q\", \"gold_sql\": \"SELECT 1\"}\n{\"question\": \"q\"}", "line 2: \"gold_sql\" is missing"},
      {"{\"question\": \"q\", \"gold_sql\": \"SELECT 1\"}\n\n{oops", "line 3: not valid JSON"},
      {"[{\"question\": \"q\", \"gold_sql\": \"  \"}]", "question 1: \"gold_sql\" is empty"},
      {"[{\"question\": 3, \"gold_sql\": \"x\"}]", "\"question\" must be a string"},
      {"[{\"question\": \"q\", \"gold_sql\": \"x\", \"ordered\": \"yes\"}]", "\"ordered\" must be true or false"},
      {"[1]", "question 1: expected a JSON object"},
      {"[]", "no questions"},
  };
  for (const auto& c : cases) {
    try {
      ParseQuestions(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(DatabaseUrlFor, SubstitutesPlainNamesOnly) {
  Question q;
  q.id = "4";
  q.db = "academic";
  EXPECT_EQ(DatabaseUrlFor("postgresql://u:p@127.0.0.1:5432/{db}", q), "postgresql://u:p@127.0.0.1:5432/academic");
  EXPECT_EQ(DatabaseUrlFor("sqlite:///data/{db}.sqlite", q), "sqlite:///data/academic.sqlite");
  EXPECT_EQ(DatabaseUrlFor("sqlite:///one.sqlite", q), "sqlite:///one.sqlite");
  for (const char* bad : {"", "../etc", "a/b", "x@evil", "a?b=1", "a b"}) {
    q.db = bad;
    EXPECT_THROW(DatabaseUrlFor("sqlite:///d/{db}.db", q), ValueError) << bad;
  }
}

}  // namespace
}  // namespace orvane::eval
