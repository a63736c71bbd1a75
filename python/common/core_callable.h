// A Python callable that wraps a core step or routing function. Calling it
// from Python runs the core function on a plain dict; a graph built from
// Python recognises it (through __orvane_core__) and calls the core
// function directly, without going through Python.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/convert.h"
#include "common/core_object.h"
#include "graph/core_backend.h"

namespace orvane::py {

// Runs a core step on a Python dict: the dict is converted, the step runs
// on it (no schema defaults: a missing key is a KeyError naming it), and
// in-place list edits are written back to the dict's own list objects.
nb::dict CallCoreStep(const graph::StepFn& step, nb::handle state);
// Runs a core routing function on a Python dict.
std::string CallCoreRouter(const graph::RouterFn& router, nb::handle state);

// Tag makes each module's class a distinct C++ type: nanobind binds a C++
// type once per process, and each module binds its own.
template <int Tag>
struct CoreCallable {
  std::string name;
  std::shared_ptr<graph::StepFn> step;      // set for steps
  std::shared_ptr<graph::RouterFn> router;  // set for routing functions
  // Overrides what a call from Python does (e.g. a step that updates and
  // returns the caller's own dict).
  std::function<nb::object(nb::handle)> python_call;
};

template <int Tag>
nb::object CallFromPython(const CoreCallable<Tag>& self, nb::handle state) {
  if (self.python_call) return self.python_call(state);
  if (self.step) return CallCoreStep(*self.step, state);
  return nb::str(CallCoreRouter(*self.router, state).c_str());
}

// Binds the class under `class_name` in m.
template <int Tag>
void BindCoreCallable(nb::module_& m, const char* class_name) {
  using C = CoreCallable<Tag>;
  nb::class_<C>(m, class_name)
      .def("__call__",
           [](const C& self, nb::handle state, nb::kwargs) { return CallFromPython(self, state); },
           nb::arg("state"), nb::arg("kwargs"))
      .def("invoke",
           [](const C& self, nb::handle state, nb::kwargs) { return CallFromPython(self, state); },
           nb::arg("state"), nb::arg("kwargs"))
      .def_prop_ro("name", [](const C& self) { return self.name; })
      .def("__repr__", [](const C& self) { return "<core function " + self.name + ">"; })
      .def("__orvane_core__", [](const C& self, const std::string& kind) -> nb::object {
        if (kind == "step" && self.step) return MakeCoreCapsule(self.step, "step");
        if (kind == "router" && self.router) return MakeCoreCapsule(self.router, "router");
        return nb::none();
      });
}

// Adds a core callable instance to m under its name.
template <int Tag>
void AddCoreCallable(nb::module_& m, CoreCallable<Tag> callable) {
  std::string name = callable.name;
  m.attr(name.c_str()) = nb::cast(std::move(callable));
}

}  // namespace orvane::py

namespace orvane::py {

// Adds `invoke(state, **kwargs)` and the core-object protocol to a bound
// step class. T::AsStep() returns the std::shared_ptr<graph::StepFn> that
// runs the step; it must capture only core objects (never Python ones), as
// graphs may call and destroy it without the GIL.
template <class T, class... Extra>
void AddStepMethods(nb::class_<T, Extra...>& cls) {
  cls.def("invoke",
          [](const T& self, nb::handle state, nb::kwargs) { return CallCoreStep(*self.AsStep(), state); },
          nb::arg("state"), nb::arg("kwargs"))
      .def("__orvane_core__", [](const T& self, const std::string& kind) -> nb::object {
        if (kind == "step") return MakeCoreCapsule(self.AsStep(), "step");
        return nb::none();
      });
}

}  // namespace orvane::py
