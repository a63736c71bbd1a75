// A message-list template: an ordered list of (role, text template) pairs
// rendered together into chat messages. Immutable after construction;
// rendering is thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"
#include "llm/chat_model.h"
#include "template/text_template.h"

namespace orvane::tmpl {

// The roles a message template may have.
inline constexpr std::string_view kSystemRole = "system";
inline constexpr std::string_view kUserRole = "user";
inline constexpr std::string_view kAssistantRole = "assistant";

// Throws ValueError naming `role` unless it is one of the roles above.
void CheckRole(std::string_view role);

struct MessageTemplate {
  // Throws ValueError for an unknown role, or what TextTemplate throws.
  MessageTemplate(std::string role, TextTemplate text);
  std::string role;
  TextTemplate text;
};

class ChatTemplate {
 public:
  explicit ChatTemplate(std::vector<MessageTemplate> messages);

  // Renders every message in order with the same values. A brace-form
  // message without a value for one of its placeholders throws KeyError
  // naming it; no messages are returned then.
  std::vector<llm::Message> FormatMessages(const Map& values) const;

  const std::vector<MessageTemplate>& messages() const { return messages_; }

 private:
  std::vector<MessageTemplate> messages_;
};

}  // namespace orvane::tmpl
