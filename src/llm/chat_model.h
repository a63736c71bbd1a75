// The interface the rest of the core needs of a chat model: send a list of
// messages, get the reply text. Concrete clients (Azure, OpenAI, scripted
// test doubles) implement it; structured output builds on top of it.
#pragma once

#include <string>
#include <vector>

namespace orvane::llm {

struct Message {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

class ChatModel {
 public:
  virtual ~ChatModel() = default;
  // Sends the messages and returns the reply's text content. Throws an
  // orvane::Error subclass on a failed call; thread-safe.
  virtual std::string Invoke(const std::vector<Message>& messages) = 0;
};

}  // namespace orvane::llm
