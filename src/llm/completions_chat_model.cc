/*
 * Implements the chat model on top of the completions client, for plain text and for typed
 * records. Each call goes through BuildRequest, which writes the messages, options and any record
 * schema, and then AskUntilUsable, which gets the client, the retry setting and a reader for the
 * reply. ReplyText and ReplyRecord are those readers; they raise ReplyError when the reply lacks
 * what was asked for. The structured-output method must be the same when building and reading,
 * since it decides where in the message the record is found.
 */
#include "llm/completions_chat_model.h"

#include "common/errors.h"
#include "llm/reply_json.h"

namespace orvane::llm {
namespace {

// The result refers into reply, so reply must outlive it. Only the first choice is looked at.
const nlohmann::ordered_json& FirstMessage(const nlohmann::ordered_json& reply) {
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
    throw ReplyError("the reply has no choices");
  }
  const auto& choice = (*choices)[0];
  auto message = choice.find("message");
  if (message == choice.end() || !message->is_object()) {
    throw ReplyError("the reply's first choice has no message");
  }
  return *message;
}

// Call only after FirstMessage has accepted the reply: indexing a const JSON value with a missing
// key is undefined behavior, and that check guarantees a first choice that is an object.
std::string FinishNote(const nlohmann::ordered_json& reply) {
  const auto& choice = reply["choices"][0];
  if (choice.contains("finish_reason") && choice["finish_reason"] == "length") {
    return " (the reply was cut off at max_tokens)";
  }
  return "";
}

}  // namespace

StructuredOutputMethod ParseStructuredOutputMethod(std::string_view name) {
  if (name == "function_calling") return StructuredOutputMethod::kFunctionCalling;
  if (name == "json_schema") return StructuredOutputMethod::kJsonSchema;
  throw ValueError("structured_output_method must be \"function_calling\" or \"json_schema\", not \"" +
                   std::string(name) + "\"");
}

std::string_view StructuredOutputMethodName(StructuredOutputMethod method) {
  return method == StructuredOutputMethod::kJsonSchema ? "json_schema" : "function_calling";
}

ChatModelSettings AzureChatSettings(std::string azure_endpoint, std::string api_key, std::string api_version,
                                    std::string azure_deployment) {
  ChatModelSettings s;
  s.service.kind = ServiceKind::kAzure;
  s.service.base_url = std::move(azure_endpoint);
  s.service.api_key = std::move(api_key);
  s.service.api_version = std::move(api_version);
  // Copied, because the next statement moves the string. The one name serves both as the
  // deployment in the URL and as the body's "model".
  s.service.deployment = azure_deployment;
  s.model = std::move(azure_deployment);
  return s;
}

ChatModelSettings OpenAIChatSettings(std::string api_key, std::string model, std::string base_url) {
  ChatModelSettings s;
  s.service.kind = ServiceKind::kOpenAI;
  // An empty base URL selects the public OpenAI API.
  s.service.base_url = base_url.empty() ? std::string(kDefaultOpenAIBaseUrl) : std::move(base_url);
  s.service.api_key = std::move(api_key);
  s.model = std::move(model);
  return s;
}

CompletionsChatModel::CompletionsChatModel(ChatModelSettings settings) : settings_(std::move(settings)) {
  if (settings_.model.empty()) {
    throw ValueError(settings_.service.kind == ServiceKind::kAzure ? "azure_deployment must be given"
                                                                   : "model must be given");
  }
  // A default-constructed JSON value is null, so options left unset become an empty object here,
  // and BuildRequest can iterate without checking.
  if (settings_.model_kwargs.is_null()) settings_.model_kwargs = nlohmann::ordered_json::object();
  if (!settings_.model_kwargs.is_object()) throw TypeError("model_kwargs must be a map");
  // BuildRequest copies these options after writing messages and model, so an entry with either
  // name would overwrite them; the other three belong to the structured-output setup.
  for (const char* reserved : {"messages", "model", "tools", "tool_choice", "response_format"}) {
    if (settings_.model_kwargs.contains(reserved)) {
      throw ValueError(std::string("model_kwargs must not set '") + reserved + "'");
    }
  }
  if (settings_.max_tokens && *settings_.max_tokens <= 0) throw ValueError("max_tokens must be positive");
  CheckReplyRetries(settings_.reply_retries);
  // The client's constructor checks the URL, key and API version, so its ValueError can also come
  // out of this constructor.
  client_ = std::make_shared<ChatCompletionsClient>(settings_.service);
}

// Skips the checks of the public path, so the settings must already have passed them, as those
// WithMethod copies from an existing model have.
CompletionsChatModel::CompletionsChatModel(ChatModelSettings settings, std::shared_ptr<ChatCompletionsClient> client)
    : settings_(std::move(settings)), client_(std::move(client)) {}

// The copy differs only in its method and shares the HTTP client; this model stays unchanged.
std::shared_ptr<CompletionsChatModel> CompletionsChatModel::WithMethod(StructuredOutputMethod method) const {
  ChatModelSettings s = settings_;
  s.structured_output_method = method;
  return std::shared_ptr<CompletionsChatModel>(new CompletionsChatModel(std::move(s), client_));
}

nlohmann::ordered_json CompletionsChatModel::BuildRequest(const std::vector<Message>& messages, const RecordType* record,
                                                  StructuredOutputMethod method) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  nlohmann::ordered_json msgs = nlohmann::ordered_json::array();
  for (const auto& m : messages) msgs.push_back({{"role", m.role}, {"content", m.content}});
  body["messages"] = std::move(msgs);
  body["model"] = settings_.model;
  if (settings_.max_tokens) body["max_tokens"] = *settings_.max_tokens;
  if (settings_.temperature) body["temperature"] = *settings_.temperature;
  // Comes after the named options, so it overrides them: max_tokens 100 with a model_kwargs
  // max_tokens of 50 sends 50.
  for (const auto& [k, v] : settings_.model_kwargs.items()) body[k] = v;
  // A null record means a plain text request, and method is then ignored.
  if (record) {
    if (method == StructuredOutputMethod::kFunctionCalling) {
      nlohmann::ordered_json fn = {{"name", record->name()}};
      if (!record->description().empty()) fn["description"] = record->description();
      fn["parameters"] = record->JsonSchema(false);
      // The outer braces are the array's element list and the inner ones a single object, giving a
      // list of one tool.
      body["tools"] = nlohmann::ordered_json::array({{{"type", "function"}, {"function", std::move(fn)}}});
      // Naming the function obliges the model to call it instead of answering in prose, which
      // ReplyRecord relies on.
      body["tool_choice"] = {{"type", "function"}, {"function", {{"name", record->name()}}}};
    } else {
      nlohmann::ordered_json js = {{"name", record->name()}};
      if (!record->description().empty()) js["description"] = record->description();
      js["schema"] = record->JsonSchema(true);
      // Asks the service to hold the output to the schema rather than treat it as a hint.
      js["strict"] = true;
      body["response_format"] = {{"type", "json_schema"}, {"json_schema", std::move(js)}};
    }
  }
  return body;
}

std::string CompletionsChatModel::ReplyText(const nlohmann::ordered_json& reply) {
  const auto& message = FirstMessage(reply);
  auto content = message.find("content");
  // Absent or null content is a valid empty answer, not an error; content of another type, such as
  // a list of parts, throws.
  if (content == message.end() || content->is_null()) return "";
  if (!content->is_string()) throw ReplyError("the reply's message content is not text");
  return content->get<std::string>();
}

Map CompletionsChatModel::ReplyRecord(const nlohmann::ordered_json& reply, const RecordType& record,
                                      StructuredOutputMethod method) {
  const std::string prefix = "reply does not fit " + record.name() + ": ";
  const nlohmann::ordered_json* first = nullptr;
  try {
    // Caught and thrown again so that the error names the record; a pointer is used because a
    // reference could not be set inside the try block and used after it.
    first = &FirstMessage(reply);
  } catch (const ReplyError& e) {
    throw ReplyError(prefix + e.what());
  }
  const auto& message = *first;
  // Tested before the content and tool calls, since a refusal usually comes without them and would
  // otherwise be reported as a missing answer.
  if (message.contains("refusal") && message["refusal"].is_string()) {
    throw ReplyError(prefix + "the model refused: " + message["refusal"].get<std::string>());
  }
  if (method == StructuredOutputMethod::kJsonSchema) {
    auto content = message.find("content");
    if (content == message.end() || !content->is_string()) {
      throw ReplyError(prefix + "the reply carries no content" + FinishNote(reply));
    }
    std::string problem;
    nlohmann::ordered_json j = ParseReplyJson(content->get<std::string>(), &problem);
    // A reply cut off by the token limit often ends in the middle of the JSON, so the finish note
    // tells the reader why parsing failed.
    if (j.is_discarded())
      throw ReplyError(prefix + "its content is not valid JSON (" + problem + ")" + FinishNote(reply));
    return record.Parse(j);
  }
  auto calls = message.find("tool_calls");
  if (calls == message.end() || !calls->is_array() || calls->empty()) {
    throw ReplyError(prefix + "the reply carries no call of function '" + record.name() + "'" + FinishNote(reply));
  }
  // Further tool calls are ignored.
  const auto& call = (*calls)[0];
  if (!call.is_object() || !call.contains("function") || !call["function"].is_object()) {
    throw ReplyError(prefix + "its tool call has no function");
  }
  const auto& fn = call["function"];
  // A call without a name is accepted, because the request offered just one function; a different
  // name is an error.
  if (fn.contains("name") && fn["name"].is_string() && fn["name"] != record.name()) {
    throw ReplyError(prefix + "the reply calls function '" + fn["name"].get<std::string>() + "', not '" +
                     record.name() + "'");
  }
  if (!fn.contains("arguments") || !fn["arguments"].is_string()) {
    throw ReplyError(prefix + "its function call has no arguments");
  }
  std::string problem;
  // The arguments arrive as a string holding JSON, so they need a parse of their own after the
  // reply's.
  nlohmann::ordered_json args = ParseReplyJson(fn["arguments"].get<std::string>(), &problem);
  if (args.is_discarded())
    throw ReplyError(prefix + "the function arguments are not valid JSON (" + problem + ")" + FinishNote(reply));
  return record.Parse(args);
}

std::string CompletionsChatModel::Invoke(const std::vector<Message>& messages) {
  // With no record the method has no effect on the request.
  return AskUntilUsable<std::string>(*client_, BuildRequest(messages, nullptr, settings_.structured_output_method),
                                     settings_.reply_retries, &ReplyText);
}

Map CompletionsChatModel::InvokeStructured(const std::vector<Message>& messages, const RecordType& record) {
  // Read once, so the request and the reader that interprets its reply use the same method.
  auto method = settings_.structured_output_method;
  return AskUntilUsable<Map>(*client_, BuildRequest(messages, &record, method), settings_.reply_retries,
                             [&](const nlohmann::ordered_json& reply) { return ReplyRecord(reply, record, method); });
}

}  // namespace orvane::llm
