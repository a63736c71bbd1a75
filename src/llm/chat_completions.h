// The wire client of a chat-completions service (Azure deployments or any
// OpenAI-compatible server): where a request goes, which headers carry the
// key, how failures read. It sends bodies built by the caller and returns
// the reply's JSON; every reply with usage figures is recorded (usage.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "net/http_client.h"

namespace orvane::llm {

enum class ServiceKind { kAzure, kOpenAI };

inline constexpr const char* kDefaultOpenAIBaseUrl = "https://api.openai.com/v1";

// Environment variables giving the time limits of chat calls whose caller
// sets none: the whole call (connect, send, wait for and read the reply)
// and the connection alone, in seconds. Read when a chat model or table
// picker is built.
inline constexpr const char* kChatTimeoutVariable = "ORVANE_CHAT_TIMEOUT";
inline constexpr const char* kChatConnectTimeoutVariable = "ORVANE_CHAT_CONNECT_TIMEOUT";
inline constexpr double kDefaultChatTimeoutSeconds = 600.0;

// The HTTP settings of a chat client: the client defaults, the whole-call
// limit `default_timeout` unless the environment sets one, the connect
// limit from the environment when it sets one. ValueError naming the
// variable when it is not a positive number.
net::HttpClientSettings ChatHttpSettings(double default_timeout = kDefaultChatTimeoutSeconds);

struct ServiceSettings {
  ServiceKind kind = ServiceKind::kOpenAI;
  // Azure: the resource endpoint ("https://name.openai.azure.com");
  // OpenAI: the API base ("https://api.openai.com/v1").
  std::string base_url;
  std::string api_key;
  std::string api_version;  // Azure: the "api-version" query value
  // Azure: the deployment requests go to; empty means the request body's
  // "model" names it.
  std::string deployment;
  net::HttpClientSettings http;
};

// The service answered with an error status, or with a body that is not a
// chat completion. what() carries the status and the service's own message,
// with the key masked should the service echo it.
class ChatServiceError : public Error {
 public:
  ChatServiceError(long status, std::string message, std::string code = "");
  long status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  long status_;
  std::string code_;
};

class ChatCompletionsClient {
 public:
  // ValueError when a required setting is empty (base URL, key; Azure also
  // the API version) or the base URL is not http(s).
  explicit ChatCompletionsClient(ServiceSettings settings);

  // POSTs body (a chat-completions request object) and returns the reply.
  // Throws ChatServiceError for an error status or a malformed reply,
  // orvane::TimeoutError / ConnectionError for transport failures (after
  // the retries of the HTTP settings). Blocks; thread-safe.
  nlohmann::ordered_json Create(const nlohmann::ordered_json& body, std::optional<double> timeout_seconds = {}) const;

  // Where body goes, and with which headers (the key among them).
  std::string Url(const nlohmann::ordered_json& body) const;
  net::Headers RequestHeaders() const;

  const ServiceSettings& settings() const { return settings_; }

 private:
  std::string Redact(std::string text) const;

  ServiceSettings settings_;
  std::string base_;  // base URL without trailing '/'
  std::shared_ptr<net::HttpClient> http_;
};

}  // namespace orvane::llm
