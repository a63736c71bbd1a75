// Asking a chat-completions service again when its reply came back but
// cannot be used (reply_json.h, ReplyError). The model is shown what it
// answered and what is wrong with it, the way structured-output clients
// do: its own assistant message, then a "tool" message answering its
// function call with the problem (a "user" message when it made no call).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "llm/chat_completions.h"
#include "llm/record_type.h"

namespace orvane::llm {

// How many times an unusable reply is asked for again before the call
// fails: each model call costs at most 1 + this many requests.
inline constexpr int kDefaultReplyRetries = 2;

inline constexpr const char* kReplyLogger = "orvaneai.llm";

// Appends to body["messages"] the reply's assistant message (its text and
// its first function call) and the message describing `problem`. A reply
// without a message (no choices) adds nothing: the request goes again as
// it was.
void AppendReplyProblem(nlohmann::ordered_json& body, const nlohmann::ordered_json& reply,
                        const std::string& problem);

// Sends `body` and hands the reply to `read`, which returns the result or
// throws ReplyError. After a ReplyError the model is shown the problem and
// asked again, at most `reply_retries` times (a warning is logged for each);
// the last ReplyError is then thrown, its text saying how many replies were
// tried. Failures of the call itself (error status, transport, time-out)
// pass through untouched. Every request's usage is recorded by the client,
// re-asks included. ValueError for a negative `reply_retries`.
template <class Result>
Result AskUntilUsable(const ChatCompletionsClient& client, nlohmann::ordered_json body, int reply_retries,
                      const std::function<Result(const nlohmann::ordered_json&)>& read);

// The text of the last failure: the problem and the number of replies.
std::string ReplyRetriesExhausted(const std::string& problem, int replies);
void LogReask(const std::string& problem, int attempt, int reply_retries);
void CheckReplyRetries(int reply_retries);

template <class Result>
Result AskUntilUsable(const ChatCompletionsClient& client, nlohmann::ordered_json body, int reply_retries,
                      const std::function<Result(const nlohmann::ordered_json&)>& read) {
  CheckReplyRetries(reply_retries);
  for (int attempt = 0;; ++attempt) {
    nlohmann::ordered_json reply = client.Create(body);
    try {
      return read(reply);
    } catch (const ReplyError& e) {
      if (attempt >= reply_retries) {
        if (attempt == 0) throw;
        throw ReplyError(ReplyRetriesExhausted(e.what(), attempt + 1));
      }
      LogReask(e.what(), attempt + 1, reply_retries);
      AppendReplyProblem(body, reply, e.what());
    }
  }
}

}  // namespace orvane::llm
