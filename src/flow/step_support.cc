/*
 * Helpers that turn state values into text, pick the newest list entry, assemble template values
 * and carry the reply problem between attempts.
 */
#include "flow/step_support.h"

#include "common/errors.h"

namespace orvane::flow {

std::string TableListText(const Value& value, std::string_view key) {
  if (auto* s = value.get_if<std::string>()) return *s;
  if (auto* l = value.get_if<List>()) {
    std::string out;
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (i) out += ',';
      out += (*l)[i].AsString(std::string(key) + " entries");
    }
    return out;
  }
  throw TypeError(std::string(key) + " must be a str or a list of str, not " +
                  std::string(value.TypeName()));
}

// The result refers to the entry inside the list, so don't hold it across a merge that appends to
// that key.
const Value& LastEntry(const graph::StateView& state, std::string_view key) {
  const List& list = state.At(key).AsList(key);
  if (list.empty()) throw ValueError(std::string(key) + " is empty");
  return list.back();
}

Map TemplateValues(const graph::StateView& state, const Map& own) {
  Map values = state.Snapshot();
  for (const auto& [k, v] : own) {
    // Checked before Set, which would otherwise overwrite the state's value without a word.
    if (values.Contains(k))
      throw ValueError("the state holds a key '" + k +
                       "', which the step supplies itself; it cannot be given twice");
    values.Set(k, v);
  }
  return values;
}

std::string ReplyProblem(const graph::StateView& state) {
  const Value* v = state.Find(kReplyErrorKey);
  return v && v->is_string() ? v->AsString() : std::string();
}

void ClearReplyProblem(const graph::StateView& state, Map& out) {
  // The key has the replace rule: leaving it out would keep the old problem, so it is overwritten
  // with an empty text.
  if (!ReplyProblem(state).empty()) out.Set(kReplyErrorKey, Value(""));
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace orvane::flow
