#include "llm/reply_json.h"

#include <gtest/gtest.h>

#include <string>

#include "llm/reask.h"

namespace orvane::llm {
namespace {

using Json = nlohmann::ordered_json;

TEST(ReplyJson, ReadsWhatLenientPeersRead) {
  struct Case {
    std::string text;
    Json want;  // discarded: must be refused
  };
  const Json refused(Json::value_t::discarded);
  const std::string nul(1, '\0');
  const Case cases[] = {
      // Raw line breaks, tabs and other control bytes inside strings.
      {"{\"code\": \"import pandas as pd\ndf = 1\tx\"}", {{"code", "import pandas as pd\ndf = 1\tx"}}},
      {"{\"c\": \"a\r\n\x01\x1f" + nul + "b\"}", {{"c", "a\r\n\x01\x1f" + nul + "b"}}},
      // Escapes already written stay what they were; an escaped quote does
      // not end the string.
      {R"({"c": "a\\n\"q\"\u00e9"})", {{"c", "a\\n\"q\"\xc3\xa9"}}},
      {"{\"c\": \"\\\"\n\"}", {{"c", "\"\n"}}},
      // Control bytes between tokens are ordinary whitespace or refused.
      {"{\n\t\"a\": [1,\r\n 2]\n}", {{"a", {1, 2}}}},
      {"{\"a\":\x01 1}", refused},
      // A backslash before a raw control byte is an invalid escape.
      {"{\"c\": \"a\\\nb\"}", refused},
      // Brackets inside strings do not count as nesting.
      {"{\"c\": \"" + std::string(500, '[') + "\"}", {{"c", std::string(500, '[')}}},
      {"{\"c\": \"unterminated", refused},
      {"", refused},
      {"\xc3\xa9t\xc3\xa9", refused},
  };
  for (const auto& c : cases) {
    std::string problem;
    Json got = ParseReplyJson(c.text, &problem);
    if (c.want.is_discarded()) {
      EXPECT_TRUE(got.is_discarded()) << c.text;
      EXPECT_NE(problem, "") << c.text;
      EXPECT_EQ(problem.find("json.exception"), std::string::npos) << problem;
    } else {
      EXPECT_EQ(got, c.want) << c.text << " -> " << problem;
    }
  }
}

TEST(ReplyJson, DeepNestingIsRefusedBeforeParsing) {
  std::string problem;
  std::string ok = std::string(kMaxReplyJsonDepth, '[') + std::string(kMaxReplyJsonDepth, ']');
  EXPECT_FALSE(ParseReplyJson(ok, &problem).is_discarded()) << problem;
  std::string deep = "{\"code\": \"x\", \"junk\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_TRUE(ParseReplyJson(deep, &problem).is_discarded());
  EXPECT_EQ(problem, "it nests deeper than " + std::to_string(kMaxReplyJsonDepth) + " levels");
}

Json Reply(Json message) { return {{"choices", Json::array({{{"index", 0}, {"message", std::move(message)}}})}}; }

TEST(Reask, ShowsTheModelItsReplyAndTheProblem) {
  Json base = {{"messages", Json::array({{{"role", "user"}, {"content", "q"}}})}};

  // A function call is answered by a tool message for that call; members
  // of the reply beyond the text and the call are not echoed.
  Json call = Reply({{"role", "assistant"},
                     {"content", nullptr},
                     {"annotations", Json::array()},
                     {"tool_calls", Json::parse(R"([{"id": "c1", "type": "function", "index": 0,
                        "function": {"name": "Out", "arguments": "{\"code\": "}}])")}});
  Json body = base;
  AppendReplyProblem(body, call, "the function arguments are not valid JSON");
  ASSERT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(body["messages"][1], Json::parse(R"({"role": "assistant", "content": null, "tool_calls": [
      {"id": "c1", "type": "function", "function": {"name": "Out", "arguments": "{\"code\": "}}]})"));
  EXPECT_EQ(body["messages"][2]["role"], "tool");
  EXPECT_EQ(body["messages"][2]["tool_call_id"], "c1");
  EXPECT_NE(body["messages"][2]["content"].get<std::string>().find("the function arguments are not valid JSON"),
            std::string::npos);

  // Text without a call: the text, then a user message.
  body = base;
  AppendReplyProblem(body, Reply({{"role", "assistant"}, {"content", "SELECT 1"}}), "no call");
  ASSERT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(body["messages"][1], Json::parse(R"({"role": "assistant", "content": "SELECT 1"})"));
  EXPECT_EQ(body["messages"][2]["role"], "user");

  // Nothing to show: the request goes again unchanged.
  for (const Json& empty : {Json{{"choices", Json::array()}}, Json::object(), Reply("not an object")}) {
    body = base;
    AppendReplyProblem(body, empty, "the reply has no choices");
    EXPECT_EQ(body, base);
  }
}

}  // namespace
}  // namespace orvane::llm
