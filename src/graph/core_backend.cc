/*
 * Folds what the steps return into the one stored Map and puts its keys in order at the end of a
 * run. Input goes straight to MergePartial, while the results of a super-step pass through Merge,
 * which looks for conflicting writers first. The runner calls Merge after its step threads have
 * joined, so no lock is needed here.
 */
#include "graph/core_backend.h"

#include <set>

#include "common/errors.h"

namespace orvane::graph {

void MergePartial(const StateSchema& schema, Map& state, const Map& partial,
                  const std::string& writer) {
  // Keys are applied one at a time: an error stops the loop, and keys merged before it stay
  // merged.
  for (const auto& [key, value] : partial) {
    auto rule = schema.RuleOf(key);
    if (!rule) {
      throw ValueError(writer + " wrote '" + key + "', which is not a key of the state");
    }
    switch (*rule) {
      case MergeRule::kReplace:
        state.Set(key, value);
        break;
      case MergeRule::kAppend: {
        if (!value.is_list())
          throw TypeError(writer + " returned " + std::string(value.TypeName()) + " for '" + key +
                          "'; that key appends and takes a list");
        Value* stored = state.Find(key);
        if (!stored) {
          state.Set(key, value);
        } else {
          List& list = stored->AsList(key);
          const List& more = value.AsList();
          list.insert(list.end(), more.begin(), more.end());
        }
        break;
      }
      case MergeRule::kAdd: {
        if (!value.is_int())
          throw TypeError(writer + " returned " + std::string(value.TypeName()) + " for '" + key +
                          "'; that key adds and takes an int");
        // The step returns an increment: stored 2 and returned 1 give 3. The first write is stored
        // as it is.
        Value* stored = state.Find(key);
        if (!stored) {
          state.Set(key, value);
        } else {
          *stored = Value(stored->AsInt(key) + value.AsInt());
        }
        break;
      }
    }
  }
}

void CoreBackend::Merge(const StateSchema& schema, State& state,
                        std::vector<std::pair<const std::string*, Partial>>& partials) {
  if (partials.size() > 1) {
    std::set<std::string> replaced;
    for (const auto& [writer, partial] : partials) {
      for (const auto& [key, value] : partial) {
        // An undeclared key has no rule and passes this test; MergePartial rejects it below.
        if (schema.RuleOf(key) == MergeRule::kReplace && !replaced.insert(key).second)
          throw ValueError("two steps of one super-step wrote '" + key +
                           "', which holds a single value; step '" + *writer + "' was the second");
      }
    }
  }
  // Partials are applied in scheduled order, not in the order the threads finished, so appended
  // entries come out the same on each run.
  for (const auto& [writer, partial] : partials)
    MergePartial(schema, state, partial, "step '" + *writer + "'");
}

Map CoreBackend::Finish(const StateSchema& schema, State&& state) {
  Map ordered;
  // Walking the schema instead of the state gives the declared order; keys that were not written
  // are left out.
  for (const auto& [key, rule] : schema.keys()) {
    if (Value* v = state.Find(key)) ordered.Set(key, std::move(*v));
  }
  return ordered;
}

}  // namespace orvane::graph
