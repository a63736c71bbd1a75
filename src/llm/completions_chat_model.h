// The chat model over a chat-completions service: Azure deployments and
// OpenAI-compatible servers. Structured output goes as a forced function
// call by default, or as a strict JSON-schema response format.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/chat_completions.h"
#include "llm/chat_model.h"
#include "llm/reask.h"

namespace orvane::llm {

enum class StructuredOutputMethod { kFunctionCalling, kJsonSchema };

// "function_calling" or "json_schema"; ValueError otherwise.
StructuredOutputMethod ParseStructuredOutputMethod(std::string_view name);
std::string_view StructuredOutputMethodName(StructuredOutputMethod method);

struct ChatModelSettings {
  ServiceSettings service;
  // The request's "model": the deployment name (Azure) or the model name.
  std::string model;
  std::optional<std::int64_t> max_tokens;
  std::optional<double> temperature;
  // Further request members (e.g. "top_p"), sent as given.
  nlohmann::ordered_json model_kwargs = nlohmann::ordered_json::object();
  StructuredOutputMethod structured_output_method = StructuredOutputMethod::kFunctionCalling;
  // Times a reply that cannot be used (no choices, text content that is
  // not text, a record that does not fit) is asked for again (reask.h).
  int reply_retries = kDefaultReplyRetries;
};

// Settings of an Azure deployment; requests go to the deployment's path.
ChatModelSettings AzureChatSettings(std::string azure_endpoint, std::string api_key, std::string api_version,
                                    std::string azure_deployment);
// Settings of an OpenAI-compatible service; an empty base_url means
// https://api.openai.com/v1.
ChatModelSettings OpenAIChatSettings(std::string api_key, std::string model, std::string base_url = "");

class CompletionsChatModel : public ChatModel {
 public:
  // ValueError for missing settings, or model_kwargs that are not an object
  // or that would replace "messages", "model", "tools", "tool_choice" or
  // "response_format", or a negative reply_retries.
  explicit CompletionsChatModel(ChatModelSettings settings);

  std::string Invoke(const std::vector<Message>& messages) override;
  Map InvokeStructured(const std::vector<Message>& messages, const RecordType& record) override;

  // The same model conveying records another way (shares the connection pool).
  std::shared_ptr<CompletionsChatModel> WithMethod(StructuredOutputMethod method) const;

  // The request body for these messages; with a record, the members that
  // convey its schema by `method`.
  nlohmann::ordered_json BuildRequest(const std::vector<Message>& messages, const RecordType* record,
                              StructuredOutputMethod method) const;
  // The reply's text: the first choice's message content ("" when null).
  // ReplyError when the reply has no choices or its content is not text.
  static std::string ReplyText(const nlohmann::ordered_json& reply);
  // The record a reply carries, conveyed by `method`, its JSON read
  // leniently (reply_json.h). ReplyError names what does not fit.
  static Map ReplyRecord(const nlohmann::ordered_json& reply, const RecordType& record, StructuredOutputMethod method);

  const ChatModelSettings& settings() const { return settings_; }
  const ChatCompletionsClient& client() const { return *client_; }

 private:
  CompletionsChatModel(ChatModelSettings settings, std::shared_ptr<ChatCompletionsClient> client);

  ChatModelSettings settings_;
  std::shared_ptr<ChatCompletionsClient> client_;
};

}  // namespace orvane::llm
