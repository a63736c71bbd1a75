#include "vendor/vendor_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/errors.h"

namespace orvane::vendor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

constexpr const char* kUrl = "https://vendor.test";
constexpr const char* kKey = "orv-secret-key-4711";

// Answers from a script and remembers what it was asked.
class FakeTransport : public HttpTransport {
 public:
  struct Step {
    HttpReply reply;
    bool fail = false;
    bool cancel = false;
  };

  HttpReply Send(const HttpRequest& request, const HttpLimits& limits) override {
    requests.push_back(request);
    last_limits = limits;
    Step step = steps.front();
    steps.pop_front();
    if (step.cancel) throw Cancelled();
    if (step.fail) throw HttpTransportError("GET " + request.url + " failed: Connection refused", false);
    return step.reply;
  }

  std::deque<Step> steps;
  std::vector<HttpRequest> requests;
  HttpLimits last_limits;
};

// Collects printed lines and log records for one test.
class VendorClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPrintSink([this](std::string_view text) { printed += text; });
    SetLogSink([this](std::string_view logger, LogLevel level, std::string_view message) {
      logged.push_back(std::string(logger) + "|" + std::to_string(static_cast<int>(level)) + "|" +
                       std::string(message));
    });
  }
  void TearDown() override {
    SetPrintSink(nullptr);
    SetLogSink(nullptr);
  }

  VendorClient Client() {
    VendorSettings settings;
    settings.main_url = kUrl;
    settings.limits.total_timeout = std::chrono::milliseconds(1234);
    return VendorClient(settings, transport);
  }

  void Reply(long status, std::string body, std::string reason = "") {
    transport.steps.push_back({HttpReply{status, std::move(reason), std::move(body)}});
  }

  FakeTransport transport;
  std::string printed;
  std::vector<std::string> logged;
};

TEST(UsageReportRequest, MembersInOrderWithOneHeader) {
  HttpRequest r = BuildUsageReportRequest(kUrl, {kKey, "Umsatz je Kunde \xE2\x80\x93 \xE2\x82\xAC?", 1234, 0.0185});
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://vendor.test/orvane/user_questions/");
  EXPECT_THAT(r.headers, ElementsAre(Pair("Content-Type", "application/json")));
  EXPECT_FALSE(r.follow_redirects);
  EXPECT_EQ(r.body,
            "{\"orvane_api_key\":\"orv-secret-key-4711\",\"query\":\"Umsatz je Kunde \\u2013 \\u20ac?\","
            "\"tokens\":1234,\"total_cost\":0.0185}");
}

TEST(UsageReportRequest, RejectsUnusableValues) {
  EXPECT_THROW(BuildUsageReportRequest(kUrl, {kKey, "q", 1, std::nan("")}), ValueError);
  EXPECT_THROW(BuildUsageReportRequest(kUrl, {kKey, "q", 1, INFINITY}), ValueError);
  EXPECT_THROW(BuildUsageReportRequest(kUrl, {kKey, "bad \xFF text", 1, 0.5}), ValueError);
}

TEST(SettingsRequest, PlainGetThatFollowsRedirects) {
  HttpRequest r = BuildSettingsRequest(kUrl, kAzureOpenAIPath);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url, "https://vendor.test/orvane/azure-openais/");
  EXPECT_TRUE(r.headers.empty());
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(r.follow_redirects);
}

TEST(StatusFailureMessage, NamesStatusKindReasonAndUrl) {
  struct Case {
    long status;
    const char* reason;
    const char* expected;
  } cases[] = {
      {500, "Internal Server Error", "500 Server Error: Internal Server Error for url: U"},
      {404, "Not Found", "404 Client Error: Not Found for url: U"},
      {418, "", "418 Client Error:  for url: U"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusFailureMessage(HttpReply{c.status, c.reason, ""}, "U"), c.expected);
  }
}

TEST_F(VendorClientTest, GetOpenAIDataTakesFirstRecordInMemberOrder) {
  Reply(200, R"([{"model_name":"gpt","temperature":0.2,"api_key":"sk"},{"model_name":"other"}])");
  auto result = Client().GetOpenAIData();
  ASSERT_TRUE(result.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : result->AsMap()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("model_name", "temperature", "api_key"));
  EXPECT_EQ(result->AsMap().At("temperature").AsNumber(), 0.2);
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(printed, "");
  ASSERT_EQ(transport.requests.size(), 1u);
  EXPECT_EQ(transport.requests[0].url, "https://vendor.test/orvane/openais/");
  EXPECT_EQ(transport.last_limits.total_timeout.count(), 1234);
}

TEST_F(VendorClientTest, GetOpenAIDataFailuresAreLoggedNotThrown) {
  struct Case {
    long status;
    std::string body;
    bool fail;
    std::string log;  // empty: nothing logged
  } cases[] = {
      {200, "[]", false, ""},
      {200, "null", false, ""},
      {500, "[{}]", false, "Error in get_openai_data: 500 Server Error: Oops for url: https://vendor.test/orvane/openais/"},
      {200, "{\"api_key\": \"sk-hidden\"", false, "Error in get_openai_data: reply body is not valid JSON (error at byte 24)"},
      {200, "{\"a\": 1}", false, "Error in get_openai_data: expected a JSON array in the reply, got dict"},
      {0, "", true, "Error in get_openai_data: GET https://vendor.test/orvane/openais/ failed: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    logged.clear();
    transport.steps.push_back({HttpReply{c.status, "Oops", c.body}, c.fail});
    EXPECT_FALSE(Client().GetOpenAIData().has_value());
    if (c.log.empty()) {
      EXPECT_TRUE(logged.empty());
    } else {
      EXPECT_THAT(logged, ElementsAre("orvaneai.api|40|" + c.log));
    }
  }
  EXPECT_EQ(printed, "");
}

TEST_F(VendorClientTest, GetAzureOpenAIDataPrintsRecordWithoutKey) {
  Reply(200, R"([{"model":"GPT-4","api_key":"az-secret","azure_endpoint":"https://e/"}])");
  auto result = Client().GetAzureOpenAIData();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->AsMap().At("api_key").AsString(), "az-secret");
  EXPECT_EQ(printed, "azureopenai_data: {'model': 'GPT-4', 'azure_endpoint': 'https://e/'}\n");
  EXPECT_TRUE(logged.empty());
}

TEST_F(VendorClientTest, GetAzureOpenAIDataEmptyListFailsBeforePrinting) {
  Reply(200, "[]");
  Reply(200, "[\"az-secret\"]");
  EXPECT_FALSE(Client().GetAzureOpenAIData().has_value());
  EXPECT_FALSE(Client().GetAzureOpenAIData().has_value());
  EXPECT_EQ(printed, "");
  EXPECT_THAT(logged, ElementsAre("orvaneai.api|40|Error in get_openai_data: the reply holds no deployment record",
                                  "orvaneai.api|40|Error in get_openai_data: the first deployment record is not a JSON object"));
}

TEST_F(VendorClientTest, CancelPassesThrough) {
  transport.steps.push_back({HttpReply{}, false, true});
  EXPECT_THROW(Client().GetOpenAIData(), Cancelled);
  transport.steps.push_back({HttpReply{}, false, true});
  EXPECT_THROW(Client().SendUserQuestion({kKey, "q", 1, 0.5}), Cancelled);
  EXPECT_TRUE(logged.empty());
}

TEST_F(VendorClientTest, FetchAzureDeploymentListIgnoresStatusAndRaises) {
  Reply(500, R"([{"model":"GPT-3.5"}])");
  Value list = Client().FetchAzureDeploymentList();
  EXPECT_EQ(list.AsList().size(), 1u);
  Reply(200, "<html>");
  EXPECT_THROW(Client().FetchAzureDeploymentList(), ValueError);
  transport.steps.push_back({HttpReply{}, true});
  EXPECT_THROW(Client().FetchAzureDeploymentList(), ConnectionError);
  EXPECT_TRUE(logged.empty());
}

TEST_F(VendorClientTest, SendUserQuestionOutcomes) {
  struct Case {
    long status;
    std::string body;
    bool fail;
    bool has_result;
    std::string printed;
  } cases[] = {
      {201, R"({"id": 3})", false, true, "Success at:Orvane1!.\n"},
      {200, R"({"id": 3})", false, false, "Failed at:Orvane0! : \n"},
      {500, "", false, false, "Failed at:Orvane0! : \n"},
      {0, "", true, false,
       "An error occurred during the API request: GET https://vendor.test/orvane/user_questions/ failed: "
       "Connection refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    printed.clear();
    transport.steps.push_back({HttpReply{c.status, "", c.body}, c.fail});
    auto result = Client().SendUserQuestion({kKey, "q", 7, 0.25});
    EXPECT_EQ(result.has_value(), c.has_result);
    EXPECT_EQ(printed, c.printed);
    EXPECT_THAT(printed, ::testing::Not(HasSubstr(kKey)));
  }
  EXPECT_TRUE(logged.empty());
}

TEST_F(VendorClientTest, SendUserQuestionAcceptedButNotJsonThrows) {
  Reply(201, "created");
  EXPECT_THROW(Client().SendUserQuestion({kKey, "q", 7, 0.25}), ValueError);
  EXPECT_EQ(printed, "Success at:Orvane1!.\n");
}

}  // namespace
}  // namespace orvane::vendor
