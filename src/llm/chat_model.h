// The interface the rest of the core needs of a chat model: send a list of
// messages, get the reply text, or a record of a declared type. Concrete
// clients (Azure, OpenAI, scripted test doubles) implement it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/value.h"
#include "llm/record_type.h"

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

  // Sends the messages with the record's schema and returns the filled
  // record, fields in declaration order. A reply that does not fit raises
  // ReplyError naming the field (models that can, ask again first). Models
  // without structured output throw.
  virtual Map InvokeStructured(const std::vector<Message>& messages, const RecordType& record) {
    (void)messages;
    throw Error("this chat model cannot answer with a " + record.name() + " record");
  }
};

// A model bound to one output record (what with_structured_output makes).
class StructuredChatModel {
 public:
  StructuredChatModel(std::shared_ptr<ChatModel> model, RecordType record)
      : model_(std::move(model)), record_(std::move(record)) {}
  Map Invoke(const std::vector<Message>& messages) const { return model_->InvokeStructured(messages, record_); }
  const std::shared_ptr<ChatModel>& model() const { return model_; }
  const RecordType& record() const { return record_; }

 private:
  std::shared_ptr<ChatModel> model_;
  RecordType record_;
};

}  // namespace orvane::llm
