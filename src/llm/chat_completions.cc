/*
 * Carries one chat-completions call from a JSON request body to a JSON reply over HTTP. The
 * constructor checks the settings and fixes the base URL; Create then builds the address and
 * headers, sends the body, turns error replies into ChatServiceError with the key masked, and
 * records token usage before returning. Time limits come from the environment through
 * ChatHttpSettings, which the caller puts into the settings before building the client.
 */
#include "llm/chat_completions.h"

#include "llm/usage.h"
#include "common/json_parse.h"

#include <cmath>
#include <cstdlib>

namespace orvane::llm {
namespace {

// Status 429, code "busy" and message "slow down" give "chat service replied with status 429
// (busy): slow down"; an empty code drops the parentheses.
std::string StatusMessage(long status, const std::string& message, const std::string& code) {
  std::string text = "chat service replied with status " + std::to_string(status);
  if (!code.empty()) text += " (" + code + ")";
  return text + ": " + message;
}

// The service's own message from an error body, or the body's start.
void ErrorFromBody(const std::string& body, std::string* message, std::string* code) {
  nlohmann::ordered_json j = ParseJsonOrDiscarded(body);
  if (!j.is_discarded() && j.is_object()) {
    // Takes both {"error": {...}} and a body with the fields at its top level; an "error" that is
    // a plain string becomes the message itself.
    const nlohmann::ordered_json* e = j.contains("error") ? &j["error"] : &j;
    if (e->is_object()) {
      if (e->contains("message") && (*e)["message"].is_string()) *message = (*e)["message"].get<std::string>();
      if (e->contains("code") && (*e)["code"].is_string()) *code = (*e)["code"].get<std::string>();
      // The type stands in only when no message text was found.
      if (message->empty() && e->contains("type") && (*e)["type"].is_string()) *message = (*e)["type"].get<std::string>();
    } else if (e->is_string()) {
      *message = e->get<std::string>();
    }
  }
  // Reached for bodies that are not JSON as well as for JSON without usable text. A body of 301
  // bytes is shown as its first 300 followed by "...".
  if (message->empty()) {
    constexpr std::size_t kMax = 300;
    *message = body.empty() ? "(empty body)" : body.substr(0, kMax) + (body.size() > kMax ? "..." : "");
  }
}

std::optional<double> PositiveSecondsFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  // A variable set to the empty string counts as unset.
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  double seconds = std::strtod(text, &end);
  // Rejects text without a number, trailing characters ("30s"), zero and negatives, and infinity;
  // writing !(seconds > 0) rather than seconds <= 0 also catches NaN.
  if (end == text || *end != '\0' || !(seconds > 0) || !std::isfinite(seconds))
    throw ValueError(std::string(name) + " must be a positive number of seconds, not '" + text + "'");
  return seconds;
}

}  // namespace

net::HttpClientSettings ChatHttpSettings(double default_timeout) {
  net::HttpClientSettings h;
  h.timeout_seconds = PositiveSecondsFromEnvironment(kChatTimeoutVariable).value_or(default_timeout);
  if (auto connect = PositiveSecondsFromEnvironment(kChatConnectTimeoutVariable)) h.connect_timeout_seconds = *connect;
  return h;
}

// The base class is initialized first, so StatusMessage reads code before it is moved into code_.
ChatServiceError::ChatServiceError(long status, std::string message, std::string code)
    : Error(StatusMessage(status, message, code)), status_(status), code_(std::move(code)) {}

ChatCompletionsClient::ChatCompletionsClient(ServiceSettings settings) : settings_(std::move(settings)) {
  const bool azure = settings_.kind == ServiceKind::kAzure;
  if (settings_.base_url.empty()) {
    throw ValueError(azure ? "azure_endpoint must be given" : "the service's base URL must be given");
  }
  // rfind with position 0 can match only at the start, which makes it a prefix test; it is
  // case-sensitive.
  if (settings_.base_url.rfind("http://", 0) != 0 && settings_.base_url.rfind("https://", 0) != 0) {
    throw ValueError("the service's URL must start with http:// or https://");
  }
  if (settings_.api_key.empty()) throw ValueError(azure ? "api_key must be given" : "openai_api_key must be given");
  if (azure && settings_.api_version.empty()) throw ValueError("api_version must be given");
  base_ = settings_.base_url;
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  http_ = std::make_shared<net::HttpClient>(settings_.http);
}

std::string ChatCompletionsClient::Url(const nlohmann::ordered_json& body) const {
  if (settings_.kind == ServiceKind::kOpenAI) return base_ + "/chat/completions";
  std::string deployment = settings_.deployment;
  // A configured deployment wins; the body's model is consulted only when none is set.
  if (deployment.empty() && body.contains("model") && body["model"].is_string()) {
    deployment = body["model"].get<std::string>();
  }
  if (deployment.empty()) throw ValueError("no deployment named: give azure_deployment or model");
  return base_ + "/openai/deployments/" + net::UrlEncode(deployment) +
         "/chat/completions?api-version=" + net::UrlEncode(settings_.api_version);
}

net::Headers ChatCompletionsClient::RequestHeaders() const {
  net::Headers h{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (settings_.kind == ServiceKind::kAzure) {
    h.emplace_back("api-key", settings_.api_key);
  } else {
    h.emplace_back("Authorization", "Bearer " + settings_.api_key);
  }
  return h;
}

std::string ChatCompletionsClient::Redact(std::string text) const {
  const std::string& key = settings_.api_key;
  // The length limit also makes the loop end: the search resumes at the inserted mask, and each
  // replacement of four or more characters by three shortens the text. A key of "*" would match
  // its own mask forever.
  if (key.size() < 4) return text;
  for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos)) {
    text.replace(pos, key.size(), "***");
  }
  return text;
}

nlohmann::ordered_json ChatCompletionsClient::Create(const nlohmann::ordered_json& body,
                                             std::optional<double> timeout_seconds) const {
  if (!body.is_object()) throw TypeError("a chat-completions request must be a JSON object");
  net::HttpRequest request;
  request.method = "POST";
  request.url = Url(body);
  request.headers = RequestHeaders();
  // Compact output with non-ASCII text left as UTF-8. The replace handler substitutes U+FFFD for
  // invalid UTF-8 bytes, where the default handler would throw.
  request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  request.timeout_seconds = timeout_seconds;
  net::HttpResponse response = http_->Send(request);

  if (response.status < 200 || response.status >= 300) {
    std::string message, code;
    ErrorFromBody(response.body, &message, &code);
    throw ChatServiceError(response.status, Redact(message), Redact(code));
  }
  nlohmann::ordered_json reply = ParseJsonOrDiscarded(response.body);
  if (reply.is_discarded() || !reply.is_object()) {
    throw ChatServiceError(response.status, "the reply is not a JSON object");
  }
  // A 2xx reply can still hold an error object, so the exception may carry a status such as 200.
  // An "error" of null passes as a normal reply.
  if (reply.contains("error") && reply["error"].is_object()) {
    std::string message, code;
    ErrorFromBody(response.body, &message, &code);
    throw ChatServiceError(response.status, Redact(message), Redact(code));
  }
  if (auto it = reply.find("usage"); it != reply.end() && it->is_object()) {
    CallUsage u;
    auto num = [&](const char* k) -> std::int64_t {
      // A count that is missing or not an integer reads as 0.
      auto f = it->find(k);
      return f != it->end() && f->is_number_integer() ? f->get<std::int64_t>() : 0;
    };
    u.prompt_tokens = num("prompt_tokens");
    u.completion_tokens = num("completion_tokens");
    // The sum is used only when the field is absent: 12 prompt and 5 completion tokens give 17,
    // while a total present as null gives 0.
    u.total_tokens = it->contains("total_tokens") ? num("total_tokens") : u.prompt_tokens + u.completion_tokens;
    // The model named by the reply takes precedence over the requested one, as a service may
    // answer with a more specific name.
    if (reply.contains("model") && reply["model"].is_string()) {
      u.model = reply["model"].get<std::string>();
    } else if (body.contains("model") && body["model"].is_string()) {
      u.model = body["model"].get<std::string>();
    }
    // Recorded before the caller looks at the content, so a reply later rejected as unusable still
    // counts.
    RecordUsage(u);
  }
  return reply;
}

}  // namespace orvane::llm
