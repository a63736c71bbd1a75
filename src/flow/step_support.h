// Small pieces the flow's steps share: reading the state the way the steps
// need it and the flow_nodes logger.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/value.h"
#include "graph/state_view.h"

namespace orvane::flow {

inline constexpr const char* kFlowLogger = "orvaneai.query_flow.flow_nodes";

// The table list as one text: a text is used as it is, a list of texts is
// joined with "," (no blank). TypeError for anything else.
std::string TableListText(const Value& value, std::string_view key = "table_names_from_db");

// The last entry of the list under key; ValueError naming the key when the
// list is empty, KeyError when the key is missing.
const Value& LastEntry(const graph::StateView& state, std::string_view key);

// Values for a template: every key of the state, then the step's own
// values. A state key that a step value would shadow is an error naming
// it, as the same name cannot be given twice.
Map TemplateValues(const graph::StateView& state, const Map& own);

// The state key where a generation step leaves the problem of a model reply
// it could not use (after the model's own re-asks): the steps after it see
// it and record a failed attempt instead of running, so the failure goes
// through the correction loop like any other. Empty or absent: no problem.
inline constexpr const char* kReplyErrorKey = "reply_error";

// The text under kReplyErrorKey, "" when absent or empty.
std::string ReplyProblem(const graph::StateView& state);
// What a generation step returns besides its own values after a usable
// reply: an empty kReplyErrorKey when the state still holds a problem from
// an earlier attempt, nothing otherwise.
void ClearReplyProblem(const graph::StateView& state, Map& out);

// Seconds since `start` on the steady clock.
double SecondsSince(std::chrono::steady_clock::time_point start);

}  // namespace orvane::flow
