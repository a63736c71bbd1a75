/*
 * Turns libyaml's event stream into Values without recursion: a collection's start event pushes an
 * Open entry, its end event pops it, and Add() hands each finished value to the collection now on
 * top of the stack, or makes it the root. Aliases are answered from a table of finished anchored
 * values, and each repeat is charged to the same node budget as the original. Failures leave as
 * exceptions, and the parser and its current event are freed on that path too.
 */
#include "picker/yaml_data.h"

#include <yaml.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "common/errors.h"

namespace orvane::picker {
namespace {

// Plain data only: untagged nodes, the non-specific "!" and the core
// schema's own tags. Anything else (e.g. a tag asking for an object of some
// language) is refused rather than ignored.
void CheckTag(const char* tag, const std::string& source) {
  if (!tag) return;
  // libyaml delivers a shorthand such as !!int already expanded, so the list has to hold the long
  // forms.
  static const char* kAllowed[] = {"!", "tag:yaml.org,2002:str", "tag:yaml.org,2002:int",
                                   "tag:yaml.org,2002:float", "tag:yaml.org,2002:bool",
                                   "tag:yaml.org,2002:null", "tag:yaml.org,2002:map",
                                   "tag:yaml.org,2002:seq"};
  for (const char* t : kAllowed)
    if (std::string_view(tag) == t) return;
  throw ValueError(source + ": the tag " + tag + " is not plain data");
}

// A quoted (or explicitly text-tagged) scalar stays text; a plain one
// resolves by the core schema.
Value Scalar(const std::string& text, const char* tag_or_null, bool plain) {
  std::string tag = tag_or_null ? tag_or_null : "";
  if (!plain || tag == "!" || tag == "tag:yaml.org,2002:str") return Value(text);
  // The empty alternative matches too, so a key with nothing after its colon gets null; a quoted
  // empty text has already returned above.
  static const std::regex kNull("^(~|null|Null|NULL|)$");
  static const std::regex kTrue("^(true|True|TRUE)$");
  static const std::regex kFalse("^(false|False|FALSE)$");
  // Integers are tried before floats because kFloat matches bare digits as well: 12 stays an
  // integer, while 12.0 and 1e3 become floats.
  static const std::regex kInt("^[-+]?[0-9]+$");
  static const std::regex kOct("^0o[0-7]+$");
  static const std::regex kHex("^0x[0-9a-fA-F]+$");
  static const std::regex kFloat("^[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?$");
  static const std::regex kInf("^[-+]?\\.(inf|Inf|INF)$");
  static const std::regex kNan("^\\.(nan|NaN|NAN)$");
  if (std::regex_match(text, kNull)) return Value();
  if (std::regex_match(text, kTrue)) return Value(true);
  if (std::regex_match(text, kFalse)) return Value(false);
  try {
    if (std::regex_match(text, kInt)) return Value(static_cast<std::int64_t>(std::stoll(text)));
    // The prefix is dropped before conversion: 0o17 gives 15 here, and 0x1F gives 31 on the next
    // line.
    if (std::regex_match(text, kOct)) return Value(static_cast<std::int64_t>(std::stoll(text.substr(2), nullptr, 8)));
    if (std::regex_match(text, kHex)) return Value(static_cast<std::int64_t>(std::stoll(text.substr(2), nullptr, 16)));
  } catch (const std::out_of_range&) {
    // An integer past 64 bits, such as twenty nines, stays a text, so no digit is lost.
    return Value(text);
  }
  // strtod, not stod: a float past the range is infinity (as Python reads
  // it), not an out_of_range exception.
  if (std::regex_match(text, kFloat)) return Value(std::strtod(text.c_str(), nullptr));
  if (std::regex_match(text, kInf)) return Value(text[0] == '-' ? -INFINITY : INFINITY);
  if (std::regex_match(text, kNan)) return Value(NAN);
  return Value(text);
}

// yaml_parser_delete releases what the parser holds but not the struct itself, which came from
// new, so both steps are needed.
struct ParserFree {
  void operator()(yaml_parser_t* p) const {
    yaml_parser_delete(p);
    delete p;
  }
};
struct EventGuard {
  yaml_event_t event;
  ~EventGuard() { yaml_event_delete(&event); }
};

// One open collection while its events arrive.
struct Open {
  bool is_map = false;
  std::string anchor;
  std::size_t nodes_at_start = 0;  // the budget count when it opened
  List items;
  std::vector<Map::Item> members;
  std::unordered_map<std::string, std::size_t> index;  // member positions, for repeated keys
  // Flips with each value added to a map: false means the next value is a key, true means it
  // belongs to the key held below.
  bool have_key = false;
  std::string key;
};

class Builder {
 public:
  Builder(const std::string& source, const YamlLimits& limits) : source_(source), limits_(limits) {}

  Value Run(const std::string& text) {
    std::unique_ptr<yaml_parser_t, ParserFree> parser(new yaml_parser_t);
    if (!yaml_parser_initialize(parser.get())) throw Error(source_ + ": out of memory");
    // The parser reads from text's own buffer, so text has to stay alive and unchanged until the
    // loop ends.
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    for (;;) {
      EventGuard e;
      if (!yaml_parser_parse(parser.get(), &e.event)) {
        const yaml_parser_t& p = *parser;
        throw Error(source_ + ": " + (p.problem ? p.problem : "malformed YAML") + " at line " +
                    std::to_string(p.problem_mark.line + 1) + ", column " + std::to_string(p.problem_mark.column + 1));
      }
      const yaml_event_t& ev = e.event;
      switch (ev.type) {
        case YAML_STREAM_END_EVENT:
          // Checked only at the end of the stream, so a syntax error in a second document is
          // reported ahead of the count. Text with no document at all yields null.
          if (documents_ > 1)
            throw ValueError(source_ + ": expected a single document, found " + std::to_string(documents_));
          return std::move(root_);
        case YAML_DOCUMENT_START_EVENT:
          ++documents_;
          break;
        case YAML_SCALAR_EVENT: {
          CheckTag(Text(ev.data.scalar.tag), source_);
          Count(1);
          std::string value(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
          bool plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
          Add(Scalar(value, Text(ev.data.scalar.tag), plain), Text(ev.data.scalar.anchor), 1);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
          CheckTag(Text(ev.data.sequence_start.tag), source_);
          Push(false, Text(ev.data.sequence_start.anchor));
          break;
        case YAML_MAPPING_START_EVENT:
          CheckTag(Text(ev.data.mapping_start.tag), source_);
          Push(true, Text(ev.data.mapping_start.anchor));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          Pop();
          break;
        case YAML_ALIAS_EVENT: {
          std::string name = Text(ev.data.alias.anchor);
          auto it = anchors_.find(name);
          if (it == anchors_.end())
            throw ValueError(source_ + ": the alias *" + name + " names no complete anchor (an alias inside its own anchor?)");
          // Charged before the copy is made. A list of 10 scalars has size 11, so ten aliases to
          // it add 110.
          Count(it->second.second);
          Add(it->second.first, nullptr, it->second.second);
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  static const char* Text(const yaml_char_t* s) { return reinterpret_cast<const char*>(s); }

  void Count(std::size_t n) {
    nodes_ += n;
    if (nodes_ > limits_.max_nodes)
      throw ValueError(source_ + ": more than " + std::to_string(limits_.max_nodes) +
                       " values once aliases are expanded");
  }

  void Push(bool is_map, const char* anchor) {
    // With the default limit, 64 collections may be open at once and the 65th is refused.
    if (open_.size() >= limits_.max_depth)
      throw ValueError(source_ + ": nesting deeper than " + std::to_string(limits_.max_depth) + " levels");
    Count(1);
    Open o;
    o.is_map = is_map;
    o.anchor = anchor ? anchor : "";
    // Less one, so that the collection counts itself: opened after 4 nodes it stores 4, two
    // scalars bring nodes_ to 7, and Pop() gets size 3.
    o.nodes_at_start = nodes_ - 1;
    open_.push_back(std::move(o));
  }

  void Pop() {
    // The entry leaves the stack before Add() runs, so the finished value goes to its parent.
    Open o = std::move(open_.back());
    open_.pop_back();
    Value v = o.is_map ? Value(Map::FromDistinctKeys(std::move(o.members))) : Value(std::move(o.items));
    std::size_t size = nodes_ - o.nodes_at_start;
    Add(std::move(v), o.anchor.empty() ? nullptr : o.anchor.c_str(), size);
  }

  // Puts a finished value where it belongs; `size` is how many values it
  // counts for when an alias repeats it.
  void Add(Value v, const char* anchor, std::size_t size) {
    // Has to come before v is moved away below. A reused anchor name replaces the old entry, so
    // later aliases get the newer value.
    if (anchor) anchors_[anchor] = {v, size};
    if (open_.empty()) {
      root_ = std::move(v);
      return;
    }
    Open& top = open_.back();
    if (!top.is_map) {
      top.items.push_back(std::move(v));
      return;
    }
    if (!top.have_key) {
      // A plain 1, true or empty key has already resolved to something other than text and is
      // refused; quoting it makes it a text.
      if (!v.is_string()) throw ValueError(source_ + ": only text keys are supported");
      top.key = v.AsString();
      top.have_key = true;
      return;
    }
    top.have_key = false;
    auto [it, fresh] = top.index.try_emplace(top.key, top.members.size());
    // A repeated key keeps its first position and takes the last value: a: 1, b: 2, a: 3 gives a =
    // 3, then b = 2. Pop() relies on this for distinct keys.
    if (fresh) top.members.emplace_back(std::move(top.key), std::move(v));
    else top.members[it->second].second = std::move(v);
  }

  // Both references must outlive the Builder; ParseYaml() sees to that by using it within a single
  // expression.
  const std::string& source_;
  const YamlLimits& limits_;
  std::vector<Open> open_;
  std::map<std::string, std::pair<Value, std::size_t>> anchors_;
  std::size_t nodes_ = 0;
  int documents_ = 0;
  Value root_;
};

}  // namespace

Value ParseYaml(const std::string& text, const std::string& source, const YamlLimits& limits) {
  if (text.size() > limits.max_bytes)
    throw ValueError(source + ": the file is larger than " + std::to_string(limits.max_bytes) + " bytes");
  return Builder(source, limits).Run(text);
}

Value LoadYamlFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read the tool definition file '" + path + "'");
  std::stringstream buf;
  buf << in.rdbuf();
  return ParseYaml(buf.str(), path);
}

}  // namespace orvane::picker
