/*
 * Turns an unusable reply into the next turn of the conversation, and words the texts that go with
 * it. The retry loop in the header checks the limit first, then for each failure logs the attempt
 * and extends the same body, so a second re-ask also carries the first exchange. Nothing is kept
 * here between calls.
 */
#include "llm/reask.h"

#include "common/console.h"
#include "common/errors.h"

namespace orvane::llm {
namespace {

using Json = nlohmann::ordered_json;

// Each test guards the next, so a reply of an unexpected shape gives null instead of an exception.
// The pointer looks into `reply`, which must outlive it.
const Json* ReplyMessage(const Json& reply) {
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
    return nullptr;
  auto message = (*choices)[0].find("message");
  return message != (*choices)[0].end() && message->is_object() ? &*message : nullptr;
}

// A missing, null or non-string member all read as empty text.
std::string TextMember(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void AppendReplyProblem(Json& body, const Json& reply, const std::string& problem) {
  const Json* message = ReplyMessage(reply);
  if (!message) return;
  const std::string note = "Your previous reply could not be used: " + problem +
                           ". Answer again, in full, with the correction.";
  // Only what the service needs to see its own turn again: the text and the
  // first call, rebuilt from checked members so nothing else of the reply
  // is echoed.
  Json assistant = {{"role", "assistant"}, {"content", TextMember(*message, "content")}};
  std::string call_id;
  auto calls = message->find("tool_calls");
  if (calls != message->end() && calls->is_array() && !calls->empty() && (*calls)[0].is_object()) {
    const Json& call = (*calls)[0];
    call_id = TextMember(call, "id");
    auto fn = call.find("function");
    if (!call_id.empty() && fn != call.end() && fn->is_object()) {
      // An echoed call goes with null content, so text the model wrote beside the call is dropped.
      assistant["content"] = nullptr;
      assistant["tool_calls"] = Json::array({{{"id", call_id},
                                              {"type", "function"},
                                              {"function",
                                               {{"name", TextMember(*fn, "name")},
                                                {"arguments", TextMember(*fn, "arguments")}}}}});
    } else {
      // An id without a function object is discarded, because a "tool" message must answer a call
      // that the assistant message really contains. The note then goes as "user".
      call_id.clear();
    }
  }
  Json& messages = body["messages"];
  messages.push_back(std::move(assistant));
  if (!call_id.empty()) {
    messages.push_back({{"role", "tool"}, {"tool_call_id", call_id}, {"content", note}});
  } else {
    messages.push_back({{"role", "user"}, {"content", note}});
  }
}

// `replies` counts the first request too: with 2 retries the text says 3 times.
std::string ReplyRetriesExhausted(const std::string& problem, int replies) {
  return problem + " (the model was asked " + std::to_string(replies) + " times)";
}

void LogReask(const std::string& problem, int attempt, int reply_retries) {
  Log(kReplyLogger, LogLevel::kWarning,
      "the model's reply could not be used (" + problem + "); asking again (" + std::to_string(attempt) +
          " of " + std::to_string(reply_retries) + ")");
}

// Zero is allowed and means the first ReplyError is final.
void CheckReplyRetries(int reply_retries) {
  if (reply_retries < 0) throw ValueError("reply_retries must not be negative");
}

}  // namespace orvane::llm
