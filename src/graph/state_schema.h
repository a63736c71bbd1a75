// The declaration of a graph's state: its keys in declared order, each with
// the rule by which a step's returned value is merged into the stored one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane::graph {

enum class MergeRule {
  kReplace,  // the returned value replaces the stored one
  kAppend,   // a returned list is concatenated to the stored list
  kAdd,      // a returned integer is added to the stored integer
};

std::string_view MergeRuleName(MergeRule rule);
// "replace", "append" or "add"; ValueError for anything else.
MergeRule ParseMergeRule(std::string_view name);

class StateSchema {
 public:
  StateSchema() = default;
  // Throws ValueError on a duplicate key.
  explicit StateSchema(std::vector<std::pair<std::string, MergeRule>> keys);

  const std::vector<std::pair<std::string, MergeRule>>& keys() const { return keys_; }
  // The key's position in declared order, or nullopt for an undeclared key.
  std::optional<std::size_t> IndexOf(std::string_view key) const;
  std::optional<MergeRule> RuleOf(std::string_view key) const;
  std::size_t size() const { return keys_.size(); }

 private:
  std::vector<std::pair<std::string, MergeRule>> keys_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace orvane::graph
