// Client of the vendor web service: fetches the chat-model settings the
// vendor provisions for a user and reports each answered question with its
// usage. Every call opens its own connection and closes it before
// returning; the client keeps nothing between calls and is thread-safe as
// far as its transport is.
//
// Printed lines go through PrintLine, log records through Log under
// kLoggerName. Neither ever holds the user's key or an Azure key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.h"
#include "vendor/http_transport.h"
#include "vendor/vendor_settings.h"

namespace orvane::vendor {

inline constexpr std::string_view kOpenAIPath = "/orvane/openais/";
inline constexpr std::string_view kAzureOpenAIPath = "/orvane/azure-openais/";
inline constexpr std::string_view kUserQuestionsPath = "/orvane/user_questions/";

// What one answered question cost.
struct UsageReport {
  std::string orvane_api_key;
  std::string query;
  std::int64_t tokens = 0;
  double total_cost = 0;
};

// The GET of a settings list under main_url: no headers of its own,
// redirects followed up to the limit.
HttpRequest BuildSettingsRequest(std::string_view main_url, std::string_view path);
// The usage report: POST of the JSON object {"orvane_api_key", "query",
// "tokens", "total_cost"} (in that order) with the one header
// Content-Type: application/json, no redirects. ValueError when total_cost
// is not finite or a text is not valid UTF-8.
HttpRequest BuildUsageReportRequest(std::string_view main_url, const UsageReport& report);
// "500 Server Error: Internal Server Error for url: <url>".
std::string StatusFailureMessage(const HttpReply& reply, std::string_view url);
// The record without its "api_key" member, for showing.
Map WithoutApiKey(const Map& record);

class VendorClient {
 public:
  static constexpr const char* kLoggerName = "orvaneai.api";

  // The transport must outlive the client.
  VendorClient(VendorSettings settings, HttpTransport& transport)
      : settings_(std::move(settings)), transport_(transport) {}

  // First record of the chat-model settings list, or nothing when the list
  // is empty. Never throws for a failure of the request or the reply: it
  // logs "Error in get_openai_data: <why>" at error level and returns
  // nothing. Only Cancelled passes through.
  std::optional<Value> GetOpenAIData();
  // The same for the Azure deployment list; before returning it prints
  // "azureopenai_data: " and the record's Python text form without its
  // "api_key". An empty list, or a first element that is not an object, is
  // a failure (logged as above).
  std::optional<Value> GetAzureOpenAIData();
  // The whole Azure deployment list as parsed JSON, for building agents.
  // The status is not examined. Throws HttpTransportError when there is no
  // reply and ValueError when the body is not JSON.
  Value FetchAzureDeploymentList();
  // Posts the usage report. On status 201 prints "Success at:Orvane1!." and
  // returns the parsed reply (ValueError when it is not JSON); on another
  // status prints "Failed at:Orvane0! : " and returns nothing; when there is
  // no reply prints "An error occurred during the API request: <why>" and
  // returns nothing. Only Cancelled and ValueError are thrown.
  std::optional<Value> SendUserQuestion(const UsageReport& report);

  const VendorSettings& settings() const { return settings_; }

 private:
  std::optional<Value> FetchFirstRecord(std::string_view path, bool show_record);

  VendorSettings settings_;
  HttpTransport& transport_;
};

}  // namespace orvane::vendor
