/*
 * Turns template text into a tree of Nodes once, then walks that tree for each render. The
 * constructor passes the text through NormaliseSource to Parser, where ParseBody and ParseFor call
 * each other, one level deeper per nested for. Render hands the tree to a new Renderer, whose Run
 * and Loop recurse in the same way, with a stack of Frames holding the names of the loops now
 * open. Syntax errors surface while parsing; undefined attributes, values that cannot be looped
 * over and unpacking mismatches surface while rendering. Rendering does not change the tree, so
 * copies of a template can share it.
 */
#include "template/jinja_template.h"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

#include "common/errors.h"
#include "common/python_repr.h"

namespace orvane::tmpl {

enum class LoopAttr { kIndex, kIndex0, kFirst, kLast, kLength };

// A dotted name: path[0] is the variable, the rest are attributes.
struct Expr {
  std::vector<std::string> path;
  // ParseExpr sets this only at depth above 0, which is why Resolve can use frames_.back() without
  // testing for an empty stack.
  bool is_loop_attr = false;  // "loop.<attr>" inside a for body
  // Has a meaning only when is_loop_attr is true.
  LoopAttr loop_attr = LoopAttr::kIndex;
  std::string source;  // as written, for error messages
};

// The kind decides which other fields are filled. Child nodes are held by value, so the outermost
// vector owns the whole tree; a vector of the still incomplete Node is allowed as a member since
// C++17.
struct JinjaTemplate::Node {
  enum Kind { kText, kOutput, kFor } kind;
  std::string text;                  // kText
  Expr expr;                         // kOutput: the value; kFor: the list
  std::vector<std::string> targets;  // kFor
  std::vector<Node> body;            // kFor
};

namespace {

using Node = JinjaTemplate::Node;

bool IsNameStart(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Names the Jinja2 expression language gives a meaning of its own.
std::string KeywordConstruct(std::string_view word) {
  static const std::array<std::string_view, 6> literals = {"true", "false", "none",
                                                           "True", "False", "None"};
  static const std::array<std::string_view, 5> operators = {"and", "or", "not", "in", "is"};
  if (std::find(literals.begin(), literals.end(), word) != literals.end())
    return "literal '" + std::string(word) + "'";
  if (std::find(operators.begin(), operators.end(), word) != operators.end())
    return "operator '" + std::string(word) + "'";
  if (word == "if" || word == "else") return "conditional expression '" + std::string(word) + "'";
  // Empty means an ordinary name; callers test for that before they report an error.
  return "";
}

// Words an error message only: ParseExpr calls it after it has decided to reject the character.
std::string CharConstruct(char c) {
  switch (c) {
    case '|': return "filter '|'";
    case '(': case ')': return "call or parenthesis '" + std::string(1, c) + "'";
    case '[': case ']': return "subscript '" + std::string(1, c) + "'";
    case '{': case '}': return "dict literal '" + std::string(1, c) + "'";
    case '\'': case '"': return "string literal";
    case ',': return "tuple ','";
    case ':': return "slice ':'";
    default: break;
  }
  if (c >= '0' && c <= '9') return "number literal";
  if (std::string_view("+-*/%~<>=!").find(c) != std::string_view::npos)
    return "operator '" + std::string(1, c) + "'";
  // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative and
  // miss this test.
  if (static_cast<unsigned char>(c) >= 0x80) return "non-ASCII name";
  return "character '" + std::string(1, c) + "'";
}

// Recursive descent over src_ with pos_ as the one cursor, shared by the nested calls. Tags and
// names are passed around as views into src_, so src_ must stay unchanged while parsing runs.
class Parser {
 public:
  explicit Parser(std::string src) : src_(std::move(src)) {}

  std::vector<Node> Parse() {
    std::vector<Node> body;
    std::size_t end_tag = ParseBody(body, 0);
    if (end_tag != std::string::npos) Fail(end_tag, "'endfor' without a matching 'for'");
    return body;
  }

 private:
  [[noreturn]] void Fail(std::size_t pos, const std::string& what) const {
    int line = 1 + static_cast<int>(std::count(src_.begin(), src_.begin() + std::min(pos, src_.size()), '\n'));
    throw ValueError("Jinja2 template, line " + std::to_string(line) + ": " + what);
  }
  [[noreturn]] void Unsupported(std::size_t pos, const std::string& construct,
                                std::string_view where) const {
    Fail(pos, "unsupported construct: " + construct + " in '" + std::string(where) +
                  "' (only {{ name }}, {{ name.attr }} and {% for ... in ... %} are supported)");
  }

  // Parses nodes into `out` until the end of the template or an endfor tag
  // (when depth > 0). Returns the endfor tag's position, or npos at the end.
  std::size_t ParseBody(std::vector<Node>& out, int depth) {
    std::string text;
    while (pos_ < src_.size()) {
      std::size_t open = FindTagStart(pos_);
      text.append(src_, pos_, (open == std::string::npos ? src_.size() : open) - pos_);
      // No further tag: the rest of the source was added to text above and is written out after
      // the loop.
      if (open == std::string::npos) {
        pos_ = src_.size();
        break;
      }
      char kind = src_[open + 1];
      if (kind == '#') Unsupported(open, "comment '{#'", src_.substr(open, 2));
      const char* closer = kind == '{' ? "}}" : "%}";
      // Takes the first closer, even one inside quotes. In "{{ '}}' }}" the inner part is just "
      // '", which ParseExpr then rejects as a string literal, so quoted closers need no handling
      // of their own.
      std::size_t close = src_.find(closer, open + 2);
      if (close == std::string::npos) {
        Fail(open, std::string("'") + src_.substr(open, 2) + "' is never closed by '" + closer + "'");
      }
      std::string_view tag(src_.data() + open, close + 2 - open);
      std::string_view inner(src_.data() + open + 2, close - open - 2);
      // Must run before the inner part is parsed, or "{{- x }}" would be reported as an operator
      // instead of whitespace control.
      if (!inner.empty() && (inner.front() == '-' || inner.front() == '+'))
        Unsupported(open, std::string("whitespace control '") + inner.front() + "'", tag);
      if (!inner.empty() && inner.back() == '-')
        Unsupported(open, "whitespace control '-'", tag);
      // Text before the tag is written out first, also ahead of an endfor, so that it lands in the
      // body it belongs to.
      if (!text.empty()) {
        out.push_back(Node{Node::kText, std::move(text), {}, {}, {}});
        // A moved-from string has an unspecified value, so it is emptied before reuse.
        text.clear();
      }
      // The cursor moves past the tag before the tag is handled, because ParseFor starts reading
      // the loop body at pos_.
      pos_ = close + 2;
      if (kind == '{') {
        Node node{Node::kOutput, {}, ParseExpr(inner, 0, inner.size(), open, tag, depth), {}, {}};
        out.push_back(std::move(node));
        continue;
      }
      // A statement: "for" or "endfor".
      std::size_t b = 0;
      while (b < inner.size() && IsSpace(inner[b])) ++b;
      std::size_t e = b;
      while (e < inner.size() && IsNameChar(inner[e])) ++e;
      std::string_view word = inner.substr(b, e - b);
      if (word == "for") {
        out.push_back(ParseFor(inner, e, open, tag, depth));
      } else if (word == "endfor") {
        std::size_t r = e;
        while (r < inner.size() && IsSpace(inner[r])) ++r;
        if (r != inner.size()) Unsupported(open, "arguments after 'endfor'", tag);
        // At depth 0 no for is open. This throws before Parse could see the returned position, so
        // the similar test in Parse is a second guard.
        if (depth == 0) Fail(open, "'endfor' without a matching 'for'");
        // The cursor already stands behind the endfor, so the caller's ParseBody continues with
        // the text after the loop.
        return open;
      } else if (word.empty()) {
        Fail(open, "empty or malformed tag '" + std::string(tag) + "'");
      } else {
        Unsupported(open, "tag '" + std::string(word) + "'", tag);
      }
    }
    if (!text.empty()) out.push_back(Node{Node::kText, std::move(text), {}, {}, {}});
    return std::string::npos;
  }

  // A brace that opens no tag stays plain text. In "{ {{x}}" the brace at 0 is followed by a blank
  // and skipped, and the result is 2. The length test keeps a brace at the very end from being
  // read past.
  std::size_t FindTagStart(std::size_t from) const {
    for (std::size_t i = src_.find('{', from); i != std::string::npos; i = src_.find('{', i + 1)) {
      if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#'))
        return i;
    }
    return std::string::npos;
  }

  // Reads the rest of a for tag, with i just behind the word "for", then the body up to its
  // endfor. The position at is that of the tag's opening brace and serves error messages.
  Node ParseFor(std::string_view inner, std::size_t i, std::size_t at, std::string_view tag,
                int depth) {
    Node node{Node::kFor, {}, {}, {}, {}};
    auto skip = [&] { while (i < inner.size() && IsSpace(inner[i])) ++i; };
    // Loop names: name (, name)*
    for (;;) {
      skip();
      if (i < inner.size() && inner[i] == '(') Unsupported(at, "parenthesised loop names", tag);
      std::size_t b = i;
      while (i < inner.size() && IsNameChar(inner[i])) ++i;
      std::string_view name = inner.substr(b, i - b);
      if (name.empty() || !IsNameStart(name[0])) Fail(at, "expected a loop name in '" + std::string(tag) + "'");
      if (name == "in") Fail(at, "expected a loop name before 'in' in '" + std::string(tag) + "'");
      // Inside a body ParseExpr reads "loop" as the position object, so a loop variable of that
      // name could not be reached.
      if (name == "loop") Fail(at, "'loop' cannot be a loop name in '" + std::string(tag) + "'");
      if (!KeywordConstruct(name).empty()) Unsupported(at, KeywordConstruct(name), tag);
      node.targets.emplace_back(name);
      skip();
      // A comma demands another name, so "a, in pairs" fails on the next pass, where "in" is found
      // in place of a name.
      if (i < inner.size() && inner[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    std::size_t b = i;
    while (i < inner.size() && IsNameChar(inner[i])) ++i;
    // Compares the whole word, so "x inside y" is not taken for "in" followed by "side".
    if (inner.substr(b, i - b) != "in") Fail(at, "expected 'in' after the loop names in '" + std::string(tag) + "'");
    // The list expression runs up to a keyword that would start a loop
    // filter or recursion, which this subset does not have.
    std::size_t expr_begin = i;
    std::size_t expr_end = inner.size();
    for (std::size_t k = expr_begin; k < inner.size(); ++k) {
      // Starts only at the beginning of a word: in "notif" the "if" is preceded by a name
      // character and is skipped.
      if (!IsNameStart(inner[k]) || (k > 0 && IsNameChar(inner[k - 1]))) continue;
      std::size_t w = k;
      while (w < inner.size() && IsNameChar(inner[w])) ++w;
      std::string_view word = inner.substr(k, w - k);
      if (word == "if") Unsupported(at, "loop filter 'if'", tag);
      if (word == "recursive") Unsupported(at, "recursive loop", tag);
      if (word == "else") Unsupported(at, "'else' in a for tag", tag);
    }
    // Uses the outer depth, because the list is evaluated before this loop starts. In a nested
    // for, "loop.index" here means the enclosing loop; at depth 0, "loop" is an ordinary variable.
    node.expr = ParseExpr(inner, expr_begin, expr_end, at, tag, depth);
    // The matching endfor is the first one that the nested call does not use up for inner loops.
    std::size_t endfor = ParseBody(node.body, depth + 1);
    if (endfor == std::string::npos) Fail(at, "'" + std::string(tag) + "' is never closed by '{% endfor %}'");
    return node;
  }

  // name ( . name )* between inner[b, e).
  Expr ParseExpr(std::string_view inner, std::size_t b, std::size_t e, std::size_t at,
                 std::string_view tag, int depth) {
    Expr expr;
    std::size_t i = b;
    auto skip = [&] { while (i < e && IsSpace(inner[i])) ++i; };
    skip();
    // Catches "{{ }}" and a for tag with nothing after "in"; the similar test in the loop below
    // catches "a." with no name behind the dot.
    if (i == e) Fail(at, "empty expression in '" + std::string(tag) + "'");
    for (;;) {
      skip();
      if (i == e) Fail(at, "expected a name after '.' in '" + std::string(tag) + "'");
      if (!IsNameStart(inner[i])) Unsupported(at, CharConstruct(inner[i]), tag);
      std::size_t s = i;
      while (i < e && IsNameChar(inner[i])) ++i;
      std::string_view name = inner.substr(s, i - s);
      std::string kw = KeywordConstruct(name);
      if (!kw.empty()) Unsupported(at, kw, tag);
      expr.path.emplace_back(name);
      skip();
      if (i == e) break;
      if (inner[i] == '.') {
        ++i;
        continue;
      }
      // A second word without a dot between: "x if y" is reported as a conditional expression, "x
      // y" as 'y' after an expression.
      if (IsNameStart(inner[i])) {
        std::size_t w = i;
        while (w < e && IsNameChar(inner[w])) ++w;
        std::string word(inner.substr(i, w - i));
        std::string construct = KeywordConstruct(word);
        Unsupported(at, construct.empty() ? "'" + word + "' after an expression" : construct, tag);
      }
      Unsupported(at, CharConstruct(inner[i]), tag);
    }
    expr.source = std::string(inner.substr(b, e - b));
    // Turns "loop.<attr>" into an enum value now, so a bad attribute fails at parse time and
    // rendering needs no name comparison.
    if (depth > 0 && expr.path[0] == "loop") {
      if (expr.path.size() == 1) Unsupported(at, "the loop object itself", tag);
      if (expr.path.size() > 2) Unsupported(at, "attributes of loop." + expr.path[1], tag);
      static const std::pair<std::string_view, LoopAttr> attrs[] = {
          {"index", LoopAttr::kIndex}, {"index0", LoopAttr::kIndex0}, {"first", LoopAttr::kFirst},
          {"last", LoopAttr::kLast},   {"length", LoopAttr::kLength}};
      auto it = std::find_if(std::begin(attrs), std::end(attrs),
                             [&](const auto& a) { return a.first == expr.path[1]; });
      if (it == std::end(attrs)) Unsupported(at, "loop attribute 'loop." + expr.path[1] + "'", tag);
      expr.is_loop_attr = true;
      expr.loop_attr = it->second;
    }
    return expr;
  }

  std::string src_;
  std::size_t pos_ = 0;
};

// Line breaks become "\n" and one at the very end is dropped, as Jinja2's
// lexer does with its default environment.
std::string NormaliseSource(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the "\n" of a "\r\n" pair, so the pair gives one line break, while a lone "\r" gives
      // one too.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  // Drops one break at most: "x\n\n" becomes "x\n".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Position in one running loop, counted from zero; Resolve derives the other loop attributes from
// these two numbers.
struct LoopState {
  std::int64_t index0 = 0;
  std::int64_t length = 0;
};

// The names of one open loop with their present values, matched by index. It owns neither the
// names, which belong to the Node, nor the values, so both must outlive it.
struct Frame {
  const std::vector<std::string>* names;
  std::vector<const Value*> values;
  LoopState loop;
};

// The items a for loop or an unpacking walks: list and tuple items, map
// keys, the characters of a text.
const std::vector<Value>* ItemsOf(const Value& v, std::vector<Value>& scratch) {
  // Lists and tuples are returned in place without a copy. For maps and text the result is scratch
  // itself, valid until scratch is next changed; nullptr means the value cannot be walked.
  if (const auto* l = v.get_if<List>()) return l;
  if (const auto* t = v.get_if<Tuple>()) return &t->items;
  scratch.clear();
  if (const auto* m = v.get_if<Map>()) {
    for (const auto& [k, unused] : *m) scratch.emplace_back(k);
    return &scratch;
  }
  if (const auto* s = v.get_if<std::string>()) {
    for (std::size_t i = 0; i < s->size();) {
      std::size_t n = 1;
      unsigned char c = static_cast<unsigned char>((*s)[i]);
      // The lead byte gives the length of a UTF-8 character: 0xC3 0xA9 is one item of two bytes.
      if (c >= 0xF0) n = 4;
      else if (c >= 0xE0) n = 3;
      else if (c >= 0xC0) n = 2;
      // Shortens a character cut off at the end of the text, so i cannot pass the end.
      n = std::min(n, s->size() - i);
      scratch.emplace_back(s->substr(i, n));
      i += n;
    }
    return &scratch;
  }
  return nullptr;
}

// State of a single render. Loop pushes a Frame on entry and pops it on normal exit; an exception
// leaves it in place, which is harmless because Render discards the Renderer.
class Renderer {
 public:
  explicit Renderer(const Map& values) : values_(values) {}

  void Run(const std::vector<Node>& body, std::string& out) {
    for (const auto& node : body) {
      switch (node.kind) {
        case Node::kText:
          out += node.text;
          break;
        case Node::kOutput:
          Write(node.expr, out);
          break;
        case Node::kFor:
          Loop(node, out);
          break;
      }
    }
  }

 private:
  // nullptr for undefined; `owned` receives computed values (loop attributes).
  const Value* Resolve(const Expr& e, Value& owned) const {
    if (e.is_loop_attr) {
      const LoopState& l = frames_.back().loop;
      switch (e.loop_attr) {
        // With three items, the last has index0 2, so index gives 3 and last compares 3 with
        // length 3.
        case LoopAttr::kIndex: owned = Value(l.index0 + 1); break;
        case LoopAttr::kIndex0: owned = Value(l.index0); break;
        case LoopAttr::kFirst: owned = Value(l.index0 == 0); break;
        case LoopAttr::kLast: owned = Value(l.index0 + 1 == l.length); break;
        case LoopAttr::kLength: owned = Value(l.length); break;
      }
      return &owned;
    }
    const Value* cur = Lookup(e.path[0]);
    for (std::size_t k = 1; k < e.path.size(); ++k) {
      // Undefined is an error only when something is read from it. If map a has no key b, "a.b"
      // returns nullptr and renders empty, while "a.b.c" throws and names 'a.b' as undefined.
      if (!cur) {
        std::string undefined = e.path[0];
        for (std::size_t j = 1; j < k; ++j) undefined += "." + e.path[j];
        throw ValueError("Jinja2 template: '" + undefined + "' is undefined, so '" + e.source +
                         "' cannot be read");
      }
      const Map* m = cur->get_if<Map>();
      if (!m) {
        throw ValueError("Jinja2 template: '" + e.source + "' reads an attribute of a " +
                         std::string(cur->TypeName()) + " value; only map values have attributes here");
      }
      cur = m->Find(e.path[k]);
    }
    return cur;
  }

  const Value* Lookup(const std::string& name) const {
    // Goes from the innermost loop outwards, so loop names hide outer loop names, and those hide
    // the caller's values.
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
      for (std::size_t k = 0; k < f->names->size(); ++k)
        if ((*f->names)[k] == name) return f->values[k];
    }
    return values_.Find(name);
  }

  void Write(const Expr& e, std::string& out) const {
    Value owned;
    const Value* v = Resolve(e, owned);
    if (!v) return;
    // Text is written as it is; other values go through PythonStr.
    if (const auto* s = v->get_if<std::string>()) out += *s;
    else out += PythonStr(*v);
  }

  void Loop(const Node& node, std::string& out) {
    Value owned;
    // Resolved before the new frame is pushed, so "for x in x" reads the outer x.
    const Value* list = Resolve(node.expr, owned);
    if (!list) return;  // an undefined list loops zero times
    std::vector<Value> scratch;
    const std::vector<Value>* items = ItemsOf(*list, scratch);
    if (!items)
      throw TypeError("'" + std::string(list->TypeName()) + "' object is not iterable");
    const std::size_t n_names = node.targets.size();
    frames_.push_back(Frame{&node.targets, std::vector<const Value*>(n_names), {}});
    frames_.back().loop.length = static_cast<std::int64_t>(items->size());
    std::vector<Value> item_scratch;
    for (std::size_t i = 0; i < items->size(); ++i) {
      // Fetched anew on each pass: a nested loop pushes onto frames_, which may reallocate and
      // leave an older reference dangling.
      Frame& f = frames_.back();
      f.loop.index0 = static_cast<std::int64_t>(i);
      const Value& item = (*items)[i];
      if (n_names == 1) {
        f.values[0] = &item;
      } else {
        const std::vector<Value>* parts = ItemsOf(item, item_scratch);
        if (!parts)
          throw TypeError("cannot unpack non-iterable " + std::string(item.TypeName()) + " object");
        // The item must have exactly as many parts as there are names. For names a and b, the text
        // "xy" gives a = "x" and b = "y", while "xyz" throws.
        if (parts->size() < n_names)
          throw ValueError("not enough values to unpack (expected " + std::to_string(n_names) +
                           ", got " + std::to_string(parts->size()) + ")");
        if (parts->size() > n_names)
          throw ValueError("too many values to unpack (expected " + std::to_string(n_names) + ")");
        // Keys and characters live in item_scratch; copy them into the
        // frame's own storage so nested loops cannot overwrite them.
        if (parts == &item_scratch) {
          unpacked_.push_back(std::move(item_scratch));
          item_scratch = {};
          // The values now live in unpacked_, so parts must point there before the frame takes
          // addresses from it. Stored entries stay until the Renderer ends.
          parts = &unpacked_.back();
        }
        for (std::size_t k = 0; k < n_names; ++k) f.values[k] = &(*parts)[k];
      }
      Run(node.body, out);
    }
    // Ends the scope of the loop names and makes the enclosing loop the one that "loop" refers to
    // again.
    frames_.pop_back();
  }

  const Map& values_;
  std::vector<Frame> frames_;
  std::deque<std::vector<Value>> unpacked_;
};

}  // namespace

// Keeps the text as given for source(); only the parser sees the normalised copy.
JinjaTemplate::JinjaTemplate(std::string_view text) : source_(text) {
  Parser parser(NormaliseSource(text));
  body_ = std::make_shared<const std::vector<Node>>(parser.Parse());
}

// Defaulted here, where Node is complete; the header only declares it. Copies share one parsed
// tree. A moved-from template has no tree and must be assigned again before Render.
JinjaTemplate::~JinjaTemplate() = default;
JinjaTemplate::JinjaTemplate(JinjaTemplate&&) noexcept = default;
JinjaTemplate& JinjaTemplate::operator=(JinjaTemplate&&) noexcept = default;
JinjaTemplate::JinjaTemplate(const JinjaTemplate&) = default;
JinjaTemplate& JinjaTemplate::operator=(const JinjaTemplate&) = default;

std::string JinjaTemplate::Render(const Map& values) const {
  std::string out;
  // A starting size only; the string grows if loops or values need more.
  out.reserve(source_.size() * 2);
  Renderer(values).Run(*body_, out);
  return out;
}

}  // namespace orvane::tmpl
