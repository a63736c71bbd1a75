/*
 * Maps merge rules to and from their text names and finds a state's keys by name. The schema keeps
 * the declared pairs in a vector for order, and the constructor fills a hash index from key to
 * vector position; RuleOf goes through IndexOf, then reads the pair at that position.
 */
#include "graph/state_schema.h"

#include "common/errors.h"

namespace orvane::graph {

std::string_view MergeRuleName(MergeRule rule) {
  switch (rule) {
    case MergeRule::kReplace: return "replace";
    case MergeRule::kAppend: return "append";
    case MergeRule::kAdd: return "add";
  }
  return "replace";
}

MergeRule ParseMergeRule(std::string_view name) {
  if (name == "replace") return MergeRule::kReplace;
  if (name == "append") return MergeRule::kAppend;
  if (name == "add") return MergeRule::kAdd;
  throw ValueError("unknown merge rule '" + std::string(name) +
                   "' (expected 'replace', 'append' or 'add')");
}

StateSchema::StateSchema(std::vector<std::pair<std::string, MergeRule>> keys)
    : keys_(std::move(keys)) {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    // emplace refuses a key already present, so for keys a, b, a the third pair (i = 2) throws.
    if (!index_.emplace(keys_[i].first, i).second)
      throw ValueError("state key '" + keys_[i].first + "' is declared twice");
  }
}

std::optional<std::size_t> StateSchema::IndexOf(std::string_view key) const {
  auto it = index_.find(std::string(key));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::optional<MergeRule> StateSchema::RuleOf(std::string_view key) const {
  auto i = IndexOf(key);
  if (!i) return std::nullopt;
  return keys_[*i].second;
}

}  // namespace orvane::graph
