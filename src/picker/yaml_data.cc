#include "picker/yaml_data.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/errors.h"
#include "picker/yaml_guard.h"

namespace orvane::picker {
namespace {

// Plain data only: untagged nodes, quoted scalars ("!") and the core
// schema's own tags. Anything else (e.g. a tag asking for an object of some
// language) is refused rather than ignored.
void CheckTag(const YAML::Node& node, const std::string& source) {
  static const char* kAllowed[] = {"", "?", "!", "tag:yaml.org,2002:str", "tag:yaml.org,2002:int",
                                   "tag:yaml.org,2002:float", "tag:yaml.org,2002:bool",
                                   "tag:yaml.org,2002:null", "tag:yaml.org,2002:map",
                                   "tag:yaml.org,2002:seq"};
  for (const char* t : kAllowed)
    if (node.Tag() == t) return;
  throw ValueError(source + ": the tag " + node.Tag() + " is not plain data");
}

Value Scalar(const YAML::Node& node, const std::string& source) {
  const std::string& text = node.Scalar();
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(text);  // quoted or explicit text
  static const std::regex kNull("^(~|null|Null|NULL|)$");
  static const std::regex kTrue("^(true|True|TRUE)$");
  static const std::regex kFalse("^(false|False|FALSE)$");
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
    if (std::regex_match(text, kOct)) return Value(static_cast<std::int64_t>(std::stoll(text.substr(2), nullptr, 8)));
    if (std::regex_match(text, kHex)) return Value(static_cast<std::int64_t>(std::stoll(text.substr(2), nullptr, 16)));
  } catch (const std::out_of_range&) {
    return Value(text);
  }
  if (std::regex_match(text, kFloat)) return Value(std::stod(text));
  if (std::regex_match(text, kInf)) return Value(text[0] == '-' ? -INFINITY : INFINITY);
  if (std::regex_match(text, kNan)) return Value(NAN);
  return Value(text);
}

// Aliases make the node graph a DAG or even a cycle ("&a [*a]"), which
// the conversion would expand without end: the depth and the number of
// values produced are bounded instead.
struct Budget {
  const YamlLimits& limits;
  std::size_t nodes = 0;
};

Value Convert(const YAML::Node& node, const std::string& source, Budget& budget, std::size_t depth) {
  if (depth > budget.limits.max_depth)
    throw ValueError(source + ": nesting deeper than " + std::to_string(budget.limits.max_depth) +
                     " levels (an alias inside its own anchor?)");
  if (++budget.nodes > budget.limits.max_nodes)
    throw ValueError(source + ": more than " + std::to_string(budget.limits.max_nodes) +
                     " values once aliases are expanded");
  CheckTag(node, source);
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Value();
    case YAML::NodeType::Scalar:
      return Scalar(node, source);
    case YAML::NodeType::Sequence: {
      List out;
      for (const auto& item : node) out.push_back(Convert(item, source, budget, depth + 1));
      return Value(std::move(out));
    }
    case YAML::NodeType::Map: {
      Map out;
      for (const auto& item : node) {
        Value key = Convert(item.first, source, budget, depth + 1);
        if (!key.is_string()) throw ValueError(source + ": only text keys are supported");
        out.Set(key.AsString(), Convert(item.second, source, budget, depth + 1));
      }
      return Value(std::move(out));
    }
  }
  return Value();
}

}  // namespace

Value ParseYaml(const std::string& text, const std::string& source) {
  YamlLimits limits;
  CheckYamlText(text, source, limits);
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(text);
  } catch (const YAML::Exception& e) {
    throw Error(source + ": " + e.what());
  }
  if (docs.size() > 1) throw ValueError(source + ": expected a single document, found " + std::to_string(docs.size()));
  if (docs.empty()) return Value();
  Budget budget{limits};
  return Convert(docs[0], source, budget, 1);
}

Value LoadYamlFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read the tool definition file '" + path + "'");
  std::stringstream buf;
  buf << in.rdbuf();
  return ParseYaml(buf.str(), path);
}

}  // namespace orvane::picker
