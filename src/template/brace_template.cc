/*
 * Parses a template once into literal and placeholder pieces, so that it can be rendered many
 * times without another parse. The constructor fills the pieces in text order, collects the
 * distinct names and adds up the literal sizes. Render looks up each name's value, computes the
 * final size and joins the pieces, changing no member.
 */
#include "template/brace_template.h"

#include <algorithm>

#include "common/errors.h"
#include "common/python_repr.h"

namespace orvane::tmpl {
namespace {

// Bytes from 0x80 up are accepted, so UTF-8 letters can form names. Callers cast to unsigned char
// because a signed char would never reach 0x80.
bool IsNameStart(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}
bool IsNameChar(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

bool IsPlainName(std::string_view s) {
  if (s.empty() || !IsNameStart(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsNameChar(static_cast<unsigned char>(c)); });
}

}  // namespace

BraceTemplate::BraceTemplate(std::string_view text) : source_(text) {
  std::string literal;
  // The size is added before the move empties the string, and clear gives the moved-from string a
  // known state. Adjacent placeholders leave no empty piece between them.
  auto flush = [&] {
    if (literal.empty()) return;
    literal_size_ += literal.size();
    pieces_.push_back({false, std::move(literal)});
    literal.clear();
  };
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    char c = text[i];
    if (c == '}') {
      if (i + 1 < n && text[i + 1] == '}') {
        literal += '}';
        i += 2;
        continue;
      }
      throw ValueError("template has a single '}' at position " + std::to_string(i) +
                       "; write '}}' for a literal brace");
    }
    if (c != '{') {
      literal += c;
      ++i;
      continue;
    }
    if (i + 1 < n && text[i + 1] == '{') {
      literal += '{';
      i += 2;
      continue;
    }
    // The first '}' ends the placeholder, so "{a}}}" is the name "a" followed by a literal '}'. In
    // "{a{b}" the field becomes "a{b", which the next check rejects.
    std::size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos) {
      throw ValueError("template has an unclosed '{' at position " + std::to_string(i) +
                       "; write '{{' for a literal brace");
    }
    std::string_view field = text.substr(i + 1, close - i - 1);
    if (field.find('{') != std::string_view::npos) {
      throw ValueError("template placeholder '" + std::string(text.substr(i, close - i + 1)) +
                       "' is not supported: nested braces");
    }
    if (field.empty()) {
      throw ValueError("template placeholder '{}' is not supported: name the value, as in '{name}'");
    }
    if (!IsPlainName(field)) {
      throw ValueError("template placeholder '{" + std::string(field) +
                       "}' is not supported: only plain names such as '{name}' are");
    }
    flush();
    std::string name(field);
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
    pieces_.push_back({true, std::move(name)});
    i = close + 1;
  }
  flush();
}

std::string BraceTemplate::Render(const Map& values) const {
  std::vector<std::string> texts;
  std::vector<const std::string*> direct;
  // Needed for correctness, not just speed: direct points into texts, and a reallocation would
  // leave those pointers dangling.
  texts.reserve(names_.size());
  direct.reserve(names_.size());
  std::size_t total = literal_size_;
  // Each value's text is computed once, however often its name appears.
  for (const auto& name : names_) {
    const Value* v = values.Find(name);
    if (!v) throw KeyError(name);
    if (const auto* s = v->get_if<std::string>()) {
      texts.emplace_back();
      direct.push_back(s);
    } else {
      texts.push_back(PythonStr(*v));
      direct.push_back(&texts.back());
    }
  }
  auto text_of = [&](const std::string& name) -> const std::string& {
    // The search always succeeds, since the constructor records the name of each placeholder piece
    // in names_.
    auto it = std::find(names_.begin(), names_.end(), name);
    return *direct[it - names_.begin()];
  };
  // "Hi {a}{a}" with a = "Bo" gives 3 + 2 + 2 = 7, so the result is reserved at its exact size.
  for (const auto& p : pieces_)
    if (p.is_name) total += text_of(p.text).size();
  std::string out;
  out.reserve(total);
  for (const auto& p : pieces_) out += p.is_name ? text_of(p.text) : p.text;
  return out;
}

}  // namespace orvane::tmpl
