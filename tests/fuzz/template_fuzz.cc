// Prompt templates in both formats: any text compiles or fails with an
// Error; what compiles renders with a few values without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"
#include "template/text_template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using orvane::tmpl::TemplateFormat;
  TemplateFormat format = data[0] & 1 ? TemplateFormat::kJinja2 : TemplateFormat::kBrace;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    orvane::tmpl::TextTemplate t(text, format);
    orvane::Map values{{"question", orvane::Value("q")},
                       {"items", orvane::Value(orvane::List{orvane::Value(std::int64_t{1}), orvane::Value("x")})},
                       {"flag", orvane::Value(true)}};
    t.Render(values);
  } catch (const orvane::Error&) {
  }
  return 0;
}
