/*
 * Resolves a read in layers: the stored value first, then the schema's default for the key's rule,
 * then nullptr, which At turns into KeyError and TextOrEmpty into an empty string.
 */
#include "graph/state_view.h"

#include "common/errors.h"

namespace orvane::graph {

const Value* DefaultFor(MergeRule rule) {
  // Built on first use and never freed, so the pointers handed out stay valid until the process
  // ends.
  static const Value* kEmptyList = new Value(List{});
  static const Value* kZero = new Value(0);
  switch (rule) {
    case MergeRule::kAppend: return kEmptyList;
    case MergeRule::kAdd: return kZero;
    case MergeRule::kReplace: return nullptr;
  }
  return nullptr;
}

const Value& StateView::At(std::string_view key) const {
  if (const Value* v = Find(key)) return *v;
  throw KeyError(std::string(key));
}

std::string StateView::TextOrEmpty(std::string_view key) const {
  const Value* v = Find(key);
  if (!v || v->is_none()) return "";
  return v->AsString(key);
}

const Value* MapStateView::Find(std::string_view key) const {
  if (const Value* v = values_->Find(key)) return v;
  if (schema_) {
    if (auto rule = schema_->RuleOf(key)) return DefaultFor(*rule);
  }
  return nullptr;
}

void MapStateView::ReplaceLastListItem(std::string_view key, Value value) {
  // Searches the map directly: going through Find could return the shared default list, which must
  // not be edited.
  Value* v = values_->Find(key);
  if (!v) throw KeyError(std::string(key));
  List& list = v->AsList(key);
  if (list.empty()) throw ValueError(std::string(key) + " is empty: there is no entry to replace");
  list.back() = value;
  edits_.push_back({std::string(key), std::move(value)});
}

}  // namespace orvane::graph
