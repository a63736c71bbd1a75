#include "common/host_cancel.h"
#include "common/core_callable.h"

#include "common/errors.h"

namespace orvane::py {

nb::dict CallCoreStep(const graph::StepFn& step, nb::handle state) {
  Map values = ToMap(state, "state");
  graph::MapStateView view(&values, nullptr);
  Map partial;
  {
    orvane::py::HostWait wait;
    partial = step(view);
  }
  // The one in-place edit a step may make: replacing the newest entry of a
  // list. The caller's own list object changes, so whoever holds it sees it.
  for (const auto& edit : view.edits()) {
    nb::object list = nb::borrow(PyDict_GetItemString(state.ptr(), edit.key.c_str()));
    nb::object item = ToPython(edit.value);
    Py_ssize_t n = PyList_Size(list.ptr());
    if (PyList_SetItem(list.ptr(), n - 1, item.release().ptr()) != 0) throw nb::python_error();
  }
  return ToDict(partial);
}

std::string CallCoreRouter(const graph::RouterFn& router, nb::handle state) {
  Map values = ToMap(state, "state");
  graph::MapStateView view(&values, nullptr);
  return router(view);
}

}  // namespace orvane::py
