#include "template/chat_template.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace orvane::tmpl {
namespace {

TEST(ChatTemplate, RendersEachMessageInOrderInItsOwnSyntax) {
  ChatTemplate t({MessageTemplate("system", TextTemplate("Dialect {dialect}, {{x}}")),
                  MessageTemplate("user", TextTemplate("{{ q }}{{ absent }}", TemplateFormat::kJinja2))});
  auto messages = t.FormatMessages({{"dialect", Value("mysql")}, {"q", Value("why?")}});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[0].content, "Dialect mysql, {x}");
  EXPECT_EQ(messages[1].role, "user");
  EXPECT_EQ(messages[1].content, "why?");
}

TEST(ChatTemplate, MissingBraceValueFailsTheWholeRender) {
  ChatTemplate t({MessageTemplate("system", TextTemplate("{a}")),
                  MessageTemplate("user", TextTemplate("{b}"))});
  EXPECT_THROW(t.FormatMessages({{"a", Value("x")}}), KeyError);
}

TEST(ChatTemplate, RejectsUnknownRolesAndFormats) {
  EXPECT_THROW(MessageTemplate("robot", TextTemplate("x")), ValueError);
  EXPECT_THROW(ParseTemplateFormat("mustache"), ValueError);
  EXPECT_EQ(ParseTemplateFormat("jinja2"), TemplateFormat::kJinja2);
  EXPECT_EQ(ParseTemplateFormat("f-string"), TemplateFormat::kBrace);
}

}  // namespace
}  // namespace orvane::tmpl
