// What a core step or routing function sees of the state: read access by
// key, with the schema's defaults for keys nothing has written (append keys
// read as an empty list, add keys as 0), and the one in-place edit the flow
// allows (replacing the newest entry of a list).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"
#include "graph/state_schema.h"

namespace orvane::graph {

class StateView {
 public:
  virtual ~StateView() = default;

  // The stored value, the schema default for an unwritten append/add key,
  // or nullptr when nothing wrote the key.
  virtual const Value* Find(std::string_view key) const = 0;
  // Replaces the last entry of the list under key, in place. Throws
  // KeyError when the key is absent and ValueError when the list is empty.
  virtual void ReplaceLastListItem(std::string_view key, Value value) = 0;

  // Every key written so far with its value, in the state's order.
  virtual Map Snapshot() const = 0;

  // The value under key; KeyError naming the key when nothing wrote it.
  const Value& At(std::string_view key) const;
  // The text under key, or "" when nothing wrote it (a replace key that is
  // still unset reads as empty); TypeError when it holds a non-text.
  std::string TextOrEmpty(std::string_view key) const;
};

// A view over a Map owned elsewhere. The schema may be null (a plain map
// handed in by a host): then no defaults apply.
class MapStateView : public StateView {
 public:
  MapStateView(Map* values, const StateSchema* schema) : values_(values), schema_(schema) {}

  const Value* Find(std::string_view key) const override;
  void ReplaceLastListItem(std::string_view key, Value value) override;
  Map Snapshot() const override { return *values_; }

  struct ListEdit {
    std::string key;
    Value value;
  };
  // The in-place edits made through this view, oldest first, so a caller
  // that copied the state in can replay them onto the original.
  const std::vector<ListEdit>& edits() const { return edits_; }

 private:
  Map* values_;
  const StateSchema* schema_;
  std::vector<ListEdit> edits_;
};

// Default value of an unwritten key under its rule (empty list, 0), or
// nullptr for replace keys.
const Value* DefaultFor(MergeRule rule);

}  // namespace orvane::graph
