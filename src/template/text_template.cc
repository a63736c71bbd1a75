/*
 * Maps format names to TemplateFormat values and back, and puts both template classes behind one
 * type: Build picks the variant's alternative at construction, and std::visit passes later calls
 * to it.
 */
#include "template/text_template.h"

#include "common/errors.h"

namespace orvane::tmpl {

TemplateFormat ParseTemplateFormat(std::string_view name) {
  if (name == kBraceFormatName) return TemplateFormat::kBrace;
  if (name == kJinja2FormatName) return TemplateFormat::kJinja2;
  throw ValueError("unsupported template_format '" + std::string(name) + "'; expected '" +
                   std::string(kBraceFormatName) + "' or '" + std::string(kJinja2FormatName) + "'");
}

std::string_view TemplateFormatName(TemplateFormat format) {
  return format == TemplateFormat::kJinja2 ? kJinja2FormatName : kBraceFormatName;
}

namespace {

std::variant<BraceTemplate, JinjaTemplate> Build(std::string_view text, TemplateFormat format) {
  if (format == TemplateFormat::kJinja2) return JinjaTemplate(text);
  return BraceTemplate(text);
}

}  // namespace

// Parsing happens in Build, so when it throws, no TextTemplate exists.
TextTemplate::TextTemplate(std::string_view text, TemplateFormat format)
    : format_(format), impl_(Build(text, format)) {}

std::string TextTemplate::Render(const Map& values) const {
  return std::visit([&](const auto& t) { return t.Render(values); }, impl_);
}

const std::string& TextTemplate::source() const {
  // The written return type matters: without it the lambda would return a copy, and the caller's
  // reference would dangle.
  return std::visit([](const auto& t) -> const std::string& { return t.source(); }, impl_);
}

}  // namespace orvane::tmpl
