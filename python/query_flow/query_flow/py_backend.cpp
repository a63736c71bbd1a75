/*
 * Runs steps and routing functions on a state held as a Python dict and folds their results into
 * it. Input and step results both end in MergeOne, which finds each key's merge rule in rules_ and
 * replaces, appends or adds. A Python callable gets a shallow copy of the state and a core
 * function a view of it, so changes normally arrive through the returned dict. Finish then puts
 * the keys into declaration order. Apart from the wait around a core step, the code works on
 * Python objects and needs the GIL.
 */
#include "query_flow/query_flow/py_backend.h"

#include <deque>

#include "common/host_cancel.h"
#include "common/convert.h"
#include "common/errors.h"
#include "graph/state_view.h"

namespace orvane::py {
namespace {

std::string TypeName(nb::handle h) { return nb::cast<std::string>(nb::type_name(h.type())); }

// A read-only view of a state dict for core routing functions: converts
// only the keys the function reads.
class DictView : public graph::StateView {
 public:
  DictView(nb::handle dict, const graph::StateSchema& schema) : dict_(dict), schema_(schema) {}

  const Value* Find(std::string_view key) const override {
    std::string k(key);
    PyObject* v = PyDict_GetItemString(dict_.ptr(), k.c_str());
    // A declared key that is missing from the dict reads as the default of its merge rule; an
    // undeclared one gives null.
    if (!v) {
      auto rule = schema_.RuleOf(key);
      return rule ? graph::DefaultFor(*rule) : nullptr;
    }
    // The caller keeps the returned pointer, and a deque does not move its elements on push_back,
    // so earlier pointers stay valid while more keys are read. In a vector they could dangle.
    // Reading a key twice converts it twice.
    cache_.push_back(ToValue(v, key));
    return &cache_.back();
  }
  void ReplaceLastListItem(std::string_view, Value) override {
    throw Error("a routing function cannot change the state");
  }
  // Converts the whole dict, unlike Find, and adds no defaults for missing keys.
  Map Snapshot() const override { return ToMap(dict_, "state"); }

 private:
  // A handle owns no reference and the schema is held by reference too, so the view must not
  // outlive either; CallRouter keeps it on the stack for one call.
  nb::handle dict_;
  const graph::StateSchema& schema_;
  mutable std::deque<Value> cache_;
};

}  // namespace

// Stores the rules as ints under Python keys, so that MergeOne can look one up with the key object
// it already has. MergeOne casts the number back to the enum.
nb::dict RulesDict(const graph::StateSchema& schema) {
  nb::dict rules;
  for (const auto& [key, rule] : schema.keys()) rules[key.c_str()] = static_cast<int>(rule);
  return rules;
}

// Changes state in place, key by key; writer serves the error texts.
void PyBackend::MergeOne(State& state, nb::handle partial, const std::string& writer) {
  if (!PyDict_Check(partial.ptr()))
    throw TypeError(writer + " returned " + TypeName(partial) +
                    "; a step returns a dict of the state keys it changes");
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(partial.ptr(), &pos, &key, &value)) {
    // A key that is not a str skips the lookup and gets the same error as an unknown name. The
    // reference returned is borrowed and must not be released.
    PyObject* rule = PyUnicode_Check(key) ? PyDict_GetItem(rules_.ptr(), key) : nullptr;
    if (!rule) {
      throw ValueError(writer + " wrote " + nb::cast<std::string>(nb::repr(key)) +
                       ", which is not a key of the state");
    }
    auto r = static_cast<graph::MergeRule>(PyLong_AsLong(rule));
    // Values of any type are accepted here, None included. PyDict_SetItem takes its own reference,
    // so the borrowed value can be passed as it is.
    if (r == graph::MergeRule::kReplace) {
      if (PyDict_SetItem(state.ptr(), key, value) != 0) throw nb::python_error();
      continue;
    }
    PyObject* stored = PyDict_GetItem(state.ptr(), key);  // borrowed
    nb::object merged;
    if (r == graph::MergeRule::kAppend) {
      // Checked even when nothing is stored yet, so a tuple or str is refused on the first write
      // too. Stored [1, 2] and returned [3] give [1, 2, 3].
      if (!PyList_Check(value))
        throw TypeError(writer + " returned " + TypeName(value) + " for '" +
                        nb::cast<std::string>(nb::str(key)) + "'; that key appends and takes a list");
      // A new list each time, so a list a step returned or saw earlier is
      // never changed behind its back.
      merged = nb::steal(stored ? PySequence_Concat(stored, value)
                                : PyList_GetSlice(value, 0, PyList_GET_SIZE(value)));
    } else {
      // In Python bool is a subclass of int, so True would otherwise pass and count as 1.
      if (!PyLong_Check(value) || PyBool_Check(value))
        throw TypeError(writer + " returned " + TypeName(value) + " for '" +
                        nb::cast<std::string>(nb::str(key)) + "'; that key adds and takes an int");
      // Stored 2 and returned 3 give 5; with nothing stored the value itself is taken, which can
      // be shared because ints are immutable.
      merged = stored ? nb::steal(PyNumber_Add(stored, value)) : nb::borrow(value);
    }
    if (!merged.is_valid()) throw nb::python_error();
    if (PyDict_SetItem(state.ptr(), key, merged.ptr()) != 0) throw nb::python_error();
  }
}

// The run's input obeys the same rules as a step's result, so an undeclared key is refused here
// too. The type check comes first to give a message about the input and not about a step.
void PyBackend::MergeInput(const graph::StateSchema&, State& state, const Partial& input) {
  if (!PyDict_Check(input.ptr()))
    throw TypeError("the input of a run must be a dict, not " + TypeName(input));
  MergeOne(state, input, "the input");
}

PyBackend::Partial PyBackend::CallStep(const Step& step, const graph::StateSchema& schema,
                                       State& state, const std::string& node) {
  if (!step.core) {
    // The copy is shallow: assigning a key in it does not reach the run's state, but the lists
    // inside are the same objects.
    nb::object copy = nb::steal(PyDict_Copy(state.ptr()));
    nb::object out = nb::steal(PyObject_CallOneArg(step.callable.ptr(), copy.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    if (out.is_none())
      throw TypeError("step '" + node + "' returned None; a step returns a dict of the state keys it changes");
    return out;
  }
  // The state is converted before the wait and the result after it, so the core step works on core
  // values while the host waits.
  Map values = ToMap(state, "state");
  graph::MapStateView view(&values, &schema);
  Map partial;
  {
    orvane::py::HostWait wait;
    partial = (*step.core)(view);
  }
  // Replacements of a last list item are recorded by the view and written into the stored list
  // before the step's own result is merged. For a list of 3 the index is 2. PyList_SetItem takes
  // over the item's reference, which is why it is released; an empty list gives index -1 and so an
  // IndexError.
  for (const auto& edit : view.edits()) {
    PyObject* list = PyDict_GetItemString(state.ptr(), edit.key.c_str());
    nb::object item = ToPython(edit.value);
    if (!list || PyList_SetItem(list, PyList_Size(list) - 1, item.release().ptr()) != 0)
      throw nb::python_error();
  }
  return ToDict(partial);
}

std::string PyBackend::CallRouter(const Router& router, const graph::StateSchema& schema,
                                  State& state, const std::string& node) {
  // There is no HostWait here: DictView reads the Python dict while the router runs, so the GIL
  // has to stay held.
  if (router.core) {
    DictView view(state, schema);
    return (*router.core)(view);
  }
  nb::object copy = nb::steal(PyDict_Copy(state.ptr()));
  nb::object out = nb::steal(PyObject_CallOneArg(router.callable.ptr(), copy.ptr()));
  if (!out.is_valid()) throw nb::python_error();
  // The outcome is not converted with str(), so a router that returns None or True raises instead
  // of naming a branch that does not exist.
  if (!PyUnicode_Check(out.ptr()))
    throw TypeError("the routing function after step '" + node + "' returned " + TypeName(out) +
                    "; it must return an outcome text");
  return nb::cast<std::string>(out);
}

void PyBackend::Merge(const graph::StateSchema& schema, State& state,
                      std::vector<std::pair<const std::string*, Partial>>& partials) {
  // One partial cannot conflict with itself. With several, this pass runs over them before
  // MergeOne touches the state, so a conflict raises while the state is still unchanged.
  if (partials.size() > 1) {
    nb::set replaced;
    for (const auto& [writer, partial] : partials) {
      if (!PyDict_Check(partial.ptr())) continue;  // MergeOne reports it
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(partial.ptr(), &pos, &key, &value)) {
        PyObject* rule = PyDict_GetItem(rules_.ptr(), key);
        // Keys that append or add may come from several steps, and unknown keys are left for
        // MergeOne to report. If the first step writes a replace key and the second writes it too,
        // the second is named in the error.
        if (!rule || PyLong_AsLong(rule) != static_cast<long>(graph::MergeRule::kReplace)) continue;
        if (PySet_Contains(replaced.ptr(), key) == 1)
          throw ValueError("two steps of one super-step wrote '" + nb::cast<std::string>(nb::str(key)) +
                           "', which holds a single value; step '" + *writer + "' was the second");
        PySet_Add(replaced.ptr(), key);
      }
    }
  }
  (void)schema;
  // The order of partials decides the order of appended items: ["a"] followed by ["b"] adds "a",
  // then "b".
  for (const auto& [writer, partial] : partials) MergeOne(state, partial, "step '" + *writer + "'");
}

// Builds a new dict in the schema's order, whatever order the steps wrote in. A declared key that
// was not written is left out, not filled with a default.
PyBackend::State PyBackend::Finish(const graph::StateSchema& schema, State&& state) {
  nb::dict ordered;
  for (const auto& [key, rule] : schema.keys()) {
    PyObject* v = PyDict_GetItemString(state.ptr(), key.c_str());
    if (v) ordered[key.c_str()] = nb::borrow(v);
  }
  return ordered;
}

}  // namespace orvane::py
