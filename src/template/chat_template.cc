/*
 * Checks message roles when a MessageTemplate is built, so FormatMessages can later turn the
 * stored pairs into llm::Message values in order, rendering the texts with one shared map and not
 * checking roles again.
 */
#include "template/chat_template.h"

#include <utility>

#include "common/errors.h"

namespace orvane::tmpl {

void CheckRole(std::string_view role) {
  if (role == kSystemRole || role == kUserRole || role == kAssistantRole) return;
  throw ValueError("unsupported message role '" + std::string(role) + "'; expected '" +
                   std::string(kSystemRole) + "', '" + std::string(kUserRole) + "' or '" +
                   std::string(kAssistantRole) + "'");
}

MessageTemplate::MessageTemplate(std::string role_in, TextTemplate text_in)
    : role(std::move(role_in)), text(std::move(text_in)) {
  // Tests the member, because role_in has already been moved from here.
  CheckRole(role);
}

ChatTemplate::ChatTemplate(std::vector<MessageTemplate> messages) : messages_(std::move(messages)) {}

std::vector<llm::Message> ChatTemplate::FormatMessages(const Map& values) const {
  std::vector<llm::Message> out;
  out.reserve(messages_.size());
  for (const auto& m : messages_) out.push_back(llm::Message{m.role, m.text.Render(values)});
  return out;
}

}  // namespace orvane::tmpl
