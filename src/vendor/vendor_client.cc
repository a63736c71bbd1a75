#include "vendor/vendor_client.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

#include "common/console.h"
#include "common/errors.h"
#include "common/python_repr.h"
#include "common/json_text.h"

namespace orvane::vendor {
namespace {

constexpr std::string_view kFetchErrorPrefix = "Error in get_openai_data: ";
constexpr std::string_view kAzureDataPrefix = "azureopenai_data: ";
constexpr std::string_view kReportAccepted = "Success at:Orvane1!.";
constexpr std::string_view kReportRefused = "Failed at:Orvane0! : ";
constexpr std::string_view kReportFailedPrefix = "An error occurred during the API request: ";
constexpr long kCreated = 201;

std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

}  // namespace

HttpRequest BuildSettingsRequest(std::string_view main_url, std::string_view path) {
  HttpRequest r;
  r.method = "GET";
  r.url = Join(main_url, path);
  r.follow_redirects = true;
  return r;
}

HttpRequest BuildUsageReportRequest(std::string_view main_url, const UsageReport& report) {
  if (!std::isfinite(report.total_cost)) {
    throw ValueError("total_cost must be a finite number");
  }
  nlohmann::ordered_json body;
  body["orvane_api_key"] = report.orvane_api_key;
  body["query"] = report.query;
  body["tokens"] = report.tokens;
  body["total_cost"] = report.total_cost;
  HttpRequest r;
  r.method = "POST";
  r.url = Join(main_url, kUserQuestionsPath);
  r.headers = {{"Content-Type", "application/json"}};
  try {
    // ASCII escapes, as a JSON writer with default settings produces them.
    r.body = body.dump(-1, ' ', true);
  } catch (const nlohmann::json::type_error&) {
    throw ValueError("the usage report holds text that is not valid UTF-8");
  }
  r.follow_redirects = false;
  return r;
}

std::string StatusFailureMessage(const HttpReply& reply, std::string_view url) {
  std::string kind = reply.status < 500 ? "Client Error" : "Server Error";
  std::string msg = std::to_string(reply.status) + " " + kind + ": ";
  msg += reply.reason;
  msg += " for url: ";
  msg += url;
  return msg;
}

Map WithoutApiKey(const Map& record) {
  Map out;
  for (const auto& [key, value] : record) {
    if (key != "api_key") out.Set(key, value);
  }
  return out;
}

std::optional<Value> VendorClient::FetchFirstRecord(std::string_view path, bool show_record) {
  HttpRequest request = BuildSettingsRequest(settings_.main_url, path);
  try {
    HttpReply reply = transport_.Send(request, settings_.limits);
    if (reply.status >= 400) throw Error(StatusFailureMessage(reply, request.url));
    Value data = ParseJson(reply.body, "reply body");
    const List* list = data.get_if<List>();
    if (!list) {
      if (!show_record && !data.Truthy()) return std::nullopt;
      throw ValueError(std::string("expected a JSON array in the reply, got ") +
                       std::string(data.TypeName()));
    }
    if (show_record) {
      if (list->empty()) throw ValueError("the reply holds no deployment record");
      const Map* record = list->front().get_if<Map>();
      if (!record) throw ValueError("the first deployment record is not a JSON object");
      PrintLine(Join(kAzureDataPrefix, PythonRepr(Value(WithoutApiKey(*record)))));
    }
    if (list->empty()) return std::nullopt;
    return list->front();
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    Log(kLoggerName, LogLevel::kError, Join(kFetchErrorPrefix, e.what()));
    return std::nullopt;
  }
}

std::optional<Value> VendorClient::GetOpenAIData() {
  return FetchFirstRecord(kOpenAIPath, false);
}

std::optional<Value> VendorClient::GetAzureOpenAIData() {
  return FetchFirstRecord(kAzureOpenAIPath, true);
}

Value VendorClient::FetchAzureDeploymentList() {
  HttpRequest request = BuildSettingsRequest(settings_.main_url, kAzureOpenAIPath);
  HttpReply reply = transport_.Send(request, settings_.limits);
  return ParseJson(reply.body, "reply body");
}

std::optional<Value> VendorClient::SendUserQuestion(const UsageReport& report) {
  HttpRequest request = BuildUsageReportRequest(settings_.main_url, report);
  HttpReply reply;
  try {
    reply = transport_.Send(request, settings_.limits);
  } catch (const HttpTransportError& e) {
    PrintLine(Join(kReportFailedPrefix, e.what()));
    return std::nullopt;
  }
  if (reply.status == kCreated) {
    PrintLine(kReportAccepted);
    return ParseJson(reply.body, "reply body");
  }
  PrintLine(kReportRefused);
  return std::nullopt;
}

}  // namespace orvane::vendor
