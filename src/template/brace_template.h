// The default placeholder form of message templates: "{name}" is replaced by
// the text form of the value given under that name, "{{" and "}}" stand for
// literal braces. Every placeholder must be given a value; values without a
// placeholder are ignored. Substitution is single-pass: braces inside the
// substituted values are copied as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace orvane::tmpl {

class BraceTemplate {
 public:
  // Parses `text` once. Throws ValueError naming the fault for a lone "}",
  // an unclosed "{", or a placeholder that is not a plain name ("{}",
  // "{0}", "{a.b}", "{a!r}", "{a:>5}" are not supported).
  explicit BraceTemplate(std::string_view text);

  // The text with every placeholder replaced by PythonStr of its value
  // (a text as it is, a list or map as Python prints it). Throws KeyError
  // whose message is the name of the first placeholder without a value.
  std::string Render(const Map& values) const;

  // Placeholder names in order of first appearance, each once.
  const std::vector<std::string>& names() const { return names_; }
  const std::string& source() const { return source_; }

 private:
  struct Piece {
    bool is_name;
    std::string text;  // literal text, or the placeholder's name
  };
  std::string source_;
  std::vector<Piece> pieces_;
  std::vector<std::string> names_;
  std::size_t literal_size_ = 0;
};

}  // namespace orvane::tmpl
