// What the bound step classes of flow_nodes share: taking the core objects
// out of their Python arguments, and the Python-side views of a step's
// templates and bound model.
#pragma once

#include <memory>
#include <string>

#include <nanobind/nanobind.h>

#include "graph/core_backend.h"
#include "llm/chat_model.h"
#include "llm/record_type.h"
#include "sql/database.h"
#include "template/chat_template.h"

namespace orvane::py {

namespace nb = nanobind;

// The core handle of a CustomSQLDatabase; TypeError naming the argument.
std::shared_ptr<sql::Database> CoreDatabase(nb::handle db, const char* what = "db");
// The core model of a chat model object; TypeError naming the argument.
std::shared_ptr<llm::ChatModel> CoreChatModel(nb::handle model, const char* what = "model");
// A flow_nodes ChatPromptTemplate with the same messages as `t`.
nb::object PythonChatTemplate(nb::handle module, const tmpl::ChatTemplate& t);
// model.with_structured_output(<record named record_name in flow_nodes>).
nb::object BindRecord(nb::handle module, nb::handle model, const char* record_name);
// A flow_nodes RecordType with the fields (and defaults) of a core record.
nb::object RecordTypeObject(nb::handle module, const llm::RecordType& r);

// The graph step of a core step object: calls its Invoke.
template <class Core>
std::shared_ptr<graph::StepFn> StepOf(const std::shared_ptr<Core>& core) {
  return std::make_shared<graph::StepFn>([core](graph::StateView& s) { return core->Invoke(s); });
}

}  // namespace orvane::py
