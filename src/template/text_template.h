// One text template in either syntax, chosen by its format name:
// "f-string" (the default brace form, brace_template.h) or "jinja2"
// (jinja_template.h). Immutable after construction and copyable;
// rendering is thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "common/value.h"
#include "template/brace_template.h"
#include "template/jinja_template.h"

namespace orvane::tmpl {

enum class TemplateFormat { kBrace, kJinja2 };

inline constexpr std::string_view kBraceFormatName = "f-string";
inline constexpr std::string_view kJinja2FormatName = "jinja2";

// "f-string" or "jinja2"; anything else is a ValueError naming it.
TemplateFormat ParseTemplateFormat(std::string_view name);
std::string_view TemplateFormatName(TemplateFormat format);

class TextTemplate {
 public:
  // Parses `text` in the given syntax; throws what the syntax's parser throws.
  explicit TextTemplate(std::string_view text, TemplateFormat format = TemplateFormat::kBrace);

  // Brace form: every placeholder needs a value (KeyError naming it).
  // Jinja2 form: names without a value render empty. Extra values are
  // ignored in both.
  std::string Render(const Map& values) const;

  TemplateFormat format() const { return format_; }
  const std::string& source() const;

 private:
  TemplateFormat format_;
  std::variant<BraceTemplate, JinjaTemplate> impl_;
};

}  // namespace orvane::tmpl
