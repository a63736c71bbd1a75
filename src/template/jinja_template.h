// The subset of Jinja2 template syntax that the system's own prompt
// templates use, rendered exactly as Jinja2 (default environment) renders
// them:
//   - "{{ name }}" and "{{ name.attr }}" (blanks inside the braces allowed)
//     write the value's text form (PythonStr); a name without a value, or a
//     key missing from a map value, renders as empty text;
//   - "{% for a, b in pairs %}...{% endfor %}" repeats its body once per
//     item, unpacking each item into the loop names (one or more); inside,
//     loop.index, loop.index0, loop.first, loop.last and loop.length
//     describe the position; loops nest; an undefined list loops zero times;
//   - template text outside tags is copied unchanged, except that line
//     breaks ("\r\n", "\r") become "\n" and one line break at the very end
//     of the template is dropped (Jinja2's keep_trailing_newline=False).
// Every other construct (filters, tests, calls, literals, operators,
// subscripts, if/set/macro/raw/... tags, comments, whitespace control "-"
// and "+") is rejected when the template is parsed, with a ValueError that
// names the construct. Substitution is single-pass: braces inside values
// are copied as they are.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace orvane::tmpl {

class JinjaTemplate {
 public:
  // Parses `text`. Throws ValueError for a syntax error or an unsupported
  // construct; the message names it and gives its line.
  explicit JinjaTemplate(std::string_view text);
  ~JinjaTemplate();
  JinjaTemplate(JinjaTemplate&&) noexcept;
  JinjaTemplate& operator=(JinjaTemplate&&) noexcept;
  JinjaTemplate(const JinjaTemplate&);
  JinjaTemplate& operator=(const JinjaTemplate&);

  // Renders with `values`; extra values are ignored. Throws ValueError for
  // an attribute of an undefined name ("'x' is undefined") or a loop item
  // that does not unpack into the loop names, TypeError for looping over
  // or unpacking a value that is not iterable (as Python words these).
  std::string Render(const Map& values) const;

  const std::string& source() const { return source_; }

  struct Node;

 private:
  std::string source_;
  std::shared_ptr<const std::vector<Node>> body_;  // immutable once parsed
};

}  // namespace orvane::tmpl
