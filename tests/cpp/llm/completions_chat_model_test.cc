/*
 * Checks how a chat model turns its settings into a URL, headers and a JSON body, and how it reads
 * replies back, all without sending anything. Settings come from AzureChatSettings or
 * OpenAIChatSettings, and the model's client shows the resulting URL and headers. BuildRequest
 * makes the body, where a record type asks for structured output by a forced function or by a JSON
 * schema. The static ReplyText and ReplyRecord then read hand-made replies, so they need no model
 * object.
 */
#include "llm/completions_chat_model.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace orvane::llm {
namespace {

using Json = nlohmann::ordered_json;

CompletionsChatModel AzureModel() {
  // The trailing slash and the space in the deployment name are deliberate: the URL must not get a
  // double slash, and the space must be encoded.
  auto s = AzureChatSettings("https://res.example/", "secret-key-123", "2024-06-01", "chat 35");
  s.max_tokens = 4096;
  s.temperature = 0;
  s.model_kwargs = {{"top_p", 0.95}};
  return CompletionsChatModel(std::move(s));
}

RecordType Record() { return RecordType("Out", {{"code", FieldType::kText, "The code", std::nullopt}}, "Code"); }

TEST(CompletionsChatModel, AzureUrlAndHeaders) {
  auto model = AzureModel();
  // The name is encoded as chat%2035 in the path only; the request body keeps "chat 35".
  EXPECT_EQ(model.client().Url(Json::object()),
            "https://res.example/openai/deployments/chat%2035/chat/completions?api-version=2024-06-01");
  auto headers = model.client().RequestHeaders();
  // Header names are matched without regard to case, so both spellings find the same entry.
  ASSERT_NE(net::FindHeader(headers, "API-KEY"), nullptr);
  EXPECT_EQ(*net::FindHeader(headers, "api-key"), "secret-key-123");
  EXPECT_EQ(net::FindHeader(headers, "authorization"), nullptr);
}

TEST(CompletionsChatModel, OpenAIUrlAndBearer) {
  CompletionsChatModel model(OpenAIChatSettings("k-1234", "gpt-4o", "http://127.0.0.1:9/v1/"));
  EXPECT_EQ(model.client().Url(Json::object()), "http://127.0.0.1:9/v1/chat/completions");
  EXPECT_EQ(*net::FindHeader(model.client().RequestHeaders(), "Authorization"), "Bearer k-1234");
  // Without a base URL the public OpenAI endpoint is used.
  CompletionsChatModel fallback(OpenAIChatSettings("k-1234", "gpt-4o"));
  EXPECT_EQ(fallback.client().Url(Json::object()), "https://api.openai.com/v1/chat/completions");
}

TEST(CompletionsChatModel, RequestCarriesSettingsAndForcedFunction) {
  auto model = AzureModel();
  auto record = Record();
  Json body = model.BuildRequest({{"system", "s"}, {"user", "u"}}, &record, StructuredOutputMethod::kFunctionCalling);
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"system","content":"s"},{"role":"user","content":"u"}])"));
  EXPECT_EQ(body["model"], "chat 35");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["temperature"], 0.0);
  // Members of model_kwargs land at the top level of the body, beside the regular settings.
  EXPECT_EQ(body["top_p"], 0.95);
  EXPECT_EQ(body["tools"][0]["function"]["name"], "Out");
  EXPECT_EQ(body["tools"][0]["function"]["description"], "Code");
  // Offering the function is not enough: tool_choice names it, so the model has to call it instead
  // of answering in text.
  EXPECT_EQ(body["tool_choice"], Json::parse(R"({"type":"function","function":{"name":"Out"}})"));
  EXPECT_FALSE(body.contains("response_format"));

  Json js = model.BuildRequest({{"user", "u"}}, &record, StructuredOutputMethod::kJsonSchema);
  EXPECT_FALSE(js.contains("tools"));
  EXPECT_EQ(js["response_format"]["json_schema"]["strict"], true);
  // Strict mode needs the strict form of the schema, the one JsonSchema(true) returns.
  EXPECT_EQ(js["response_format"]["json_schema"]["schema"], record.JsonSchema(true));
}

// The smallest reply the readers accept, with one choice. Passing "length" as finish marks it as
// cut off.
Json Reply(Json message, const char* finish = "stop") {
  return {{"choices", Json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})}};
}

TEST(CompletionsChatModel, ReadsRecordsAndText) {
  auto record = Record();
  // The arguments are JSON text inside JSON, so the record comes out only after a second parse.
  Json call = Reply({{"role", "assistant"},
                     {"content", nullptr},
                     {"tool_calls", Json::parse(R"([{"id":"c","type":"function",
                        "function":{"name":"Out","arguments":"{\"code\": \"print(1)\"}"}}])")}});
  EXPECT_EQ(CompletionsChatModel::ReplyRecord(call, record, StructuredOutputMethod::kFunctionCalling).At("code"),
            Value("print(1)"));
  Json content = Reply({{"role", "assistant"}, {"content", R"({"code": "x"})"}});
  EXPECT_EQ(CompletionsChatModel::ReplyRecord(content, record, StructuredOutputMethod::kJsonSchema).At("code"),
            Value("x"));
  EXPECT_EQ(CompletionsChatModel::ReplyText(content), R"({"code": "x"})");
  // Null content reads as empty text, not as a fault.
  EXPECT_EQ(CompletionsChatModel::ReplyText(call), "");
}

TEST(CompletionsChatModel, ReplyFaults) {
  auto record = Record();
  auto fc = StructuredOutputMethod::kFunctionCalling;
  EXPECT_THROW(CompletionsChatModel::ReplyText(Json::object()), ReplyError);
  EXPECT_THROW(CompletionsChatModel::ReplyText({{"choices", Json::array()}}), ReplyError);
  try {
    // The same empty choices as above, but here the message must also name the record type.
    CompletionsChatModel::ReplyRecord({{"choices", Json::array()}}, record, fc);
    ADD_FAILURE();
  } catch (const ReplyError& e) {
    EXPECT_STREQ(e.what(), "reply does not fit Out: the reply has no choices");
  }
  try {
    // Text arrived where a call was expected. Finish reason "length" adds the hint about
    // max_tokens, which tells a truncated reply from a disobedient one.
    CompletionsChatModel::ReplyRecord(Reply({{"content", "hi"}}, "length"), record, fc);
    ADD_FAILURE();
  } catch (const ReplyError& e) {
    EXPECT_STREQ(e.what(),
                 "reply does not fit Out: the reply carries no call of function 'Out' (the reply was cut off at "
                 "max_tokens)");
  }
  Json refusal = Reply({{"content", nullptr}, {"refusal", "I can't"}});
  EXPECT_THROW(CompletionsChatModel::ReplyRecord(refusal, record, StructuredOutputMethod::kJsonSchema), ValueError);
}

TEST(CompletionsChatModel, RejectsBadSettings) {
  auto bad_kwargs = AzureChatSettings("https://x", "k", "v", "d");
  // The model fills in "messages" itself, so an extra argument of that name would clash with it.
  bad_kwargs.model_kwargs = {{"messages", 1}};
  // Braces are needed: with parentheses the statement would declare a new variable named
  // bad_kwargs.
  EXPECT_THROW(CompletionsChatModel{bad_kwargs}, ValueError);
  // Each of these spoils one argument: the key, the API version, the deployment, and last the URL,
  // which lacks a scheme.
  EXPECT_THROW(CompletionsChatModel(AzureChatSettings("https://x", "", "v", "d")), ValueError);
  EXPECT_THROW(CompletionsChatModel(AzureChatSettings("https://x", "k", "", "d")), ValueError);
  EXPECT_THROW(CompletionsChatModel(AzureChatSettings("https://x", "k", "v", "")), ValueError);
  EXPECT_THROW(CompletionsChatModel(AzureChatSettings("x", "k", "v", "d")), ValueError);
  EXPECT_THROW(ParseStructuredOutputMethod("xml"), ValueError);
}

TEST(ChatServiceError, CarriesStatusAndCode) {
  ChatServiceError e(429, "Rate limit reached", "rate_limit_exceeded");
  EXPECT_EQ(e.status(), 429);
  EXPECT_STREQ(e.what(), "chat service replied with status 429 (rate_limit_exceeded): Rate limit reached");
}

}  // namespace
}  // namespace orvane::llm
