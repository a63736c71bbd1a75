/*
 * Walks the text once and throws at the first thing it refuses. Line() handles block context and
 * hands over to Flow() for brackets and Quoted() for quotes; all three advance the shared position
 * i_ and line counter, so one call may cross several lines. Depth is compared at "- " entries and
 * at the brackets Flow() reads, with the open indentation levels as its base.
 */
#include "picker/yaml_guard.h"

#include <vector>

#include "common/errors.h"

namespace orvane::picker {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }
// Includes '\r', so in a CRLF file the scan of a line stops before it and NextLine() then passes
// both characters.
bool LineEnd(char c) { return c == '\n' || c == '\r'; }

class Scanner {
 public:
  Scanner(std::string_view text, const std::string& source, const YamlLimits& limits)
      : s_(text), source_(source), limits_(limits) {}

  void Run() {
    if (s_.size() > limits_.max_bytes)
      Fail("the file is larger than " + std::to_string(limits_.max_bytes) + " bytes");
    while (i_ < s_.size()) Line();
  }

 private:
  [[noreturn]] void Fail(const std::string& why) const {
    throw ValueError(source_ + ": " + why + " (line " + std::to_string(line_) + ")");
  }

  void CheckDepth(std::size_t depth) const {
    if (depth > limits_.max_depth)
      Fail("nesting deeper than " + std::to_string(limits_.max_depth) + " levels");
  }

  void NextLine() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    if (i_ < s_.size()) ++i_;
    ++line_;
  }

  // One physical line in block context (flow collections and quoted
  // scalars may carry the scan over several lines).
  void Line() {
    std::size_t indent = 0;
    while (i_ + indent < s_.size() && s_[i_ + indent] == ' ') ++indent;
    std::size_t at = i_ + indent;
    bool empty = at >= s_.size() || LineEnd(s_[at]) || s_[at] == '#';
    // Tested before any indentation is recorded, because dashes and brackets inside a block scalar
    // are mere text.
    if (block_scalar_) {
      if (empty || indent > block_indent_) return NextLine();
      block_scalar_ = false;
    }
    if (empty) return NextLine();
    while (!indents_.empty() && indents_.back() > indent) indents_.pop_back();
    // Keeps the stack strictly increasing: indents 0, 2, 4 give size 3, and a return to 2 gives
    // size 2.
    if (indents_.empty() || indents_.back() < indent) indents_.push_back(indent);
    line_indent_ = indent;
    i_ = at;
    std::size_t dashes = 0;
    bool token_start = true;
    while (i_ < s_.size() && !LineEnd(s_[i_])) {
      char c = s_[i_];
      if (Blank(c)) {
        ++i_;
        continue;
      }
      if (c == '#' && (i_ == 0 || Blank(s_[i_ - 1]))) break;
      if (token_start) {
        if ((c == '-' || c == '?' || c == ':') && (i_ + 1 >= s_.size() || Blank(s_[i_ + 1]) || LineEnd(s_[i_ + 1]))) {
          // Each dash on a line opens a further list: "- - x" at indent 0 is checked at depths 2
          // and 3.
          if (c == '-') CheckDepth(indents_.size() + ++dashes);
          ++i_;
          continue;
        }
        if (s_.compare(i_, 3, "---") == 0 || s_.compare(i_, 3, "...") == 0) {
          std::size_t after = i_ + 3;
          if (after >= s_.size() || Blank(s_[after]) || LineEnd(s_[after])) {
            i_ = after;
            continue;
          }
        }
        // Reached only where a node would start, so the comma in a plain "a, b" passes while "key:
        // , b" is refused.
        if (c == ',') Fail("a ',' outside a [...] or {...} list");
        if (c == '[' || c == '{') {
          Flow(indents_.size() + dashes);
          token_start = false;
          continue;
        }
        if (c == '"' || c == '\'') {
          Quoted();
          token_start = false;
          continue;
        }
        if (c == '|' || c == '>') {
          // For "key: |" at indent 2, the following lines indented by 3 or more are passed over
          // unread.
          block_scalar_ = true;
          block_indent_ = line_indent_;
          break;
        }
        token_start = false;
      }
      // Inside a plain scalar or after a key: ": " starts the value.
      if (c == ':' && (i_ + 1 >= s_.size() || Blank(s_[i_ + 1]) || LineEnd(s_[i_ + 1]))) token_start = true;
      ++i_;
    }
    NextLine();
  }

  // A quoted scalar starting at i_; leaves i_ after its closing quote.
  void Quoted() {
    char quote = s_[i_++];
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') ++line_;
      if (quote == '"' && c == '\\') {
        // The jump below skips the character after the backslash, so an escaped line end has to be
        // counted here.
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '\n') ++line_;
        // Lands one past the end if the text stops at the backslash, so i_ must be tested against
        // the size before any read.
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == quote) {
        // A doubled single quote stands for one quote character: 'it''s' is one scalar.
        if (quote == '\'' && i_ < s_.size() && s_[i_] == '\'') {
          ++i_;
          continue;
        }
        return;
      }
    }
  }

  // A flow collection starting at i_ (which holds '[' or '{') at block
  // depth `outer`; leaves i_ after its closing bracket or at the end.
  void Flow(std::size_t outer) {
    std::size_t depth = 0;
    bool token_start = true;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') ++line_;
      if (c == '#' && (i_ == 0 || Blank(s_[i_ - 1]) || LineEnd(s_[i_ - 1]))) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        // The '\n' is left in place so that the next pass counts the line.
        continue;
      }
      if (token_start && (c == '"' || c == '\'')) {
        Quoted();
        token_start = false;
        continue;
      }
      ++i_;
      if (c == '[' || c == '{') {
        // The opening bracket itself comes through here first and makes depth 1, so the decrement
        // below cannot wrap. With outer 1, [[a]] is checked at 2 and 3.
        CheckDepth(outer + ++depth);
        token_start = true;
      } else if (c == ']' || c == '}') {
        if (--depth == 0) return;
        token_start = false;
      } else if (c == ',' || c == ':' || Blank(c) || LineEnd(c)) {
        // A quote opens a scalar only after one of these or an opening bracket; in don't it is an
        // ordinary character.
        token_start = true;
      } else {
        token_start = false;
      }
    }
  }

  std::string_view s_;
  const std::string& source_;
  const YamlLimits& limits_;
  std::size_t i_ = 0;
  int line_ = 1;
  std::vector<std::size_t> indents_;
  std::size_t line_indent_ = 0;
  bool block_scalar_ = false;
  std::size_t block_indent_ = 0;
};

}  // namespace

void CheckYamlText(std::string_view text, const std::string& source, const YamlLimits& limits) {
  Scanner(text, source, limits).Run();
}

}  // namespace orvane::picker
