// The first step, the routing functions and the two error handlers. Each is
// a core function: a graph calls it without Python in between, and a host
// can call it on a plain dict.
#include "common/convert.h"
#include "common/core_callable.h"
#include "common/errors.h"
#include "common/module_parts.h"
#include "flow/routing.h"

namespace orvane::py {
namespace {

using FlowFunction = CoreCallable<1>;

FlowFunction Router(const char* name, std::string (*fn)(const graph::StateView&)) {
  FlowFunction f;
  f.name = name;
  f.router = std::make_shared<graph::RouterFn>(fn);
  return f;
}

FlowFunction Handler(const char* name, Map (*fn)(const graph::StateView&)) {
  FlowFunction f;
  f.name = name;
  f.step = std::make_shared<graph::StepFn>([fn](graph::StateView& s) { return fn(s); });
  return f;
}

FlowFunction Initialisation() {
  FlowFunction f;
  f.name = "initialisation";
  // Inside a run it hands back only the keys it sets, so a caller-given
  // list such as follow_up_question is not appended to itself.
  f.step = std::make_shared<graph::StepFn>([](graph::StateView& s) {
    // A blank question would still be sent to the model (and billed).
    const Value* question = s.Find("user_question");
    if (question && question->is_string() &&
        question->AsString().find_first_not_of(" \t\r\n\f\v") == std::string::npos)
      throw ValueError("the question (user_question) is empty");
    return flow::InitialisationValues();
  });
  // Called by a host, it completes the caller's dict and returns it.
  f.python_call = [](nb::handle inputs) -> nb::object {
    if (!PyDict_Check(inputs.ptr()))
      throw TypeError("initialisation() takes the state as a dict, not " +
                      nb::cast<std::string>(nb::type_name(inputs.type())));
    nb::dict d = nb::borrow<nb::dict>(inputs);
    for (const auto& [key, value] : flow::InitialisationValues()) d[key.c_str()] = ToPython(value);
    return d;
  };
  return f;
}

void Bind(nb::module_& m) {
  BindCoreCallable<1>(m, "CoreFunction");
  AddCoreCallable(m, Initialisation());
  AddCoreCallable(m, Router("sql_execution_condition", &flow::SqlExecutionCondition));
  AddCoreCallable(m, Router("pandas_execution_condition", &flow::PandasExecutionCondition));
  AddCoreCallable(m, Router("sql_syntax_condition", &flow::SqlSyntaxCondition));
  AddCoreCallable(m, Router("pandas_code_condition", &flow::PandasCodeCondition));
  AddCoreCallable(m, Handler("handle_sql_error", &flow::HandleSqlError));
  AddCoreCallable(m, Router("sql_error_handler_condition", &flow::SqlErrorHandlerCondition));
  AddCoreCallable(m, Handler("handle_pandas_error", &flow::HandlePandasError));
  AddCoreCallable(m, Router("pandas_error_handler_condition", &flow::PandasErrorHandlerCondition));
}

const ModulePart kPart(30, &Bind);

}  // namespace
}  // namespace orvane::py
