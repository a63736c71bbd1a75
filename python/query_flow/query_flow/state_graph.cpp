/*
 * Builds each state graph twice, over Python objects and over core types, and decides at compile
 * time whether the core one can run. Steps, edges and routers go to both builders until a Python
 * step or router turns up; such a one is added to the Python builder alone and rules out the core
 * graph. A run first reads its config dict, then either converts the input and runs in the core,
 * or hands the Python objects to a PyBackend. The Python graph is compiled in both cases, because
 * it also supplies the shape for drawings.
 */
#include "query_flow/query_flow/state_graph.h"

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "common/host_cancel.h"
#include "common/console.h"
#include "common/convert.h"
#include "common/core_object.h"
#include "common/errors.h"
#include "common/module_parts.h"
#include "graph/graph_shape.h"
#include "graph/mermaid_png.h"

namespace orvane::py {
namespace {

std::string TypeName(nb::handle h) { return nb::cast<std::string>(nb::type_name(h.type())); }

// What a step handle becomes: a core step, or a Python callable (an object
// with invoke() is called through it).
PyStep StepFrom(const std::string& name, nb::handle step) {
  // The core check comes first. A core step that can also be called from Python would otherwise be
  // stored as a Python callable, and the whole graph would lose its core run.
  PyStep s;
  s.core = CoreObjectFrom<graph::StepFn>(step, "step");
  if (s.core) return s;
  // An object that is callable and also has invoke is called directly.
  if (PyCallable_Check(step.ptr())) {
    s.callable = nb::borrow(step);
  } else if (nb::hasattr(step, "invoke")) {
    // The bound method is fetched once, when the step is added. It keeps its object alive, and a
    // later change of the object's invoke attribute has no effect on the graph.
    s.callable = step.attr("invoke");
  } else {
    throw TypeError("step '" + name + "' must be callable or have an invoke method, not " +
                    TypeName(step));
  }
  return s;
}

}  // namespace

void StateGraphPy::AddNode(const std::string& name, nb::handle step) {
  PyStep s = StepFrom(name, step);
  // The Python builder takes every step, core or not. If it throws, core_ has not been touched and
  // the two builders still agree.
  py_.AddNode(name, s);
  if (s.core) {
    // The lambda holds its own shared_ptr, so the step lives as long as the core builder or a
    // graph compiled from it.
    auto core = s.core;
    core_.AddNode(name, [core](graph::StateView& v) { return (*core)(v); });
  } else {
    // From now on core_ lacks a node that its edges may name, so it must not be compiled; Compile
    // checks this flag.
    all_core_ = false;
  }
}

void StateGraphPy::SetEntryPoint(const std::string& name) {
  py_.SetEntryPoint(name);
  // Still forwarded after a Python step has left core_ incomplete, which does no harm because
  // Compile then ignores core_.
  core_.SetEntryPoint(name);
}

void StateGraphPy::AddEdge(const std::string& from, const std::string& to) {
  py_.AddEdge(from, to);
  core_.AddEdge(from, to);
}

void StateGraphPy::AddConditionalEdges(const std::string& from, nb::handle path,
                                       nb::handle path_map) {
  // No value means that no map was given, which differs from an empty map. The map and the router
  // are both checked before a builder is called, so a wrong argument leaves the graph as it was.
  std::optional<graph::CoreGraphBuilder::Mapping> mapping;
  if (PyDict_Check(path_map.ptr())) {
    mapping.emplace();
    for (auto [k, v] : nb::borrow<nb::dict>(path_map)) {
      if (!PyUnicode_Check(k.ptr()) || !PyUnicode_Check(v.ptr()))
        throw TypeError("path_map must map outcome texts to step names");
      mapping->emplace_back(nb::cast<std::string>(k), nb::cast<std::string>(v));
    }
  } else if (PyList_Check(path_map.ptr()) || PyTuple_Check(path_map.ptr())) {
    mapping.emplace();
    // In a list each step name is its own outcome: ["a", "b"] becomes the pairs (a, a) and (b, b),
    // so the router must return the step names themselves.
    for (auto v : path_map) {
      auto name = nb::cast<std::string>(v);
      mapping->emplace_back(name, name);
    }
  } else if (!path_map.is_none()) {
    throw TypeError("path_map must be a dict, a list of step names or None, not " +
                    TypeName(path_map));
  }
  PyRouter r;
  r.core = CoreObjectFrom<graph::RouterFn>(path, "router");
  if (!r.core) {
    if (!PyCallable_Check(path.ptr()))
      throw TypeError("the routing function after step '" + from + "' must be callable, not " +
                      TypeName(path));
    r.callable = nb::borrow(path);
    // One Python router is enough to rule out the core graph, even if every step is a core step.
    all_core_ = false;
  } else {
    auto core = r.core;
    core_.AddConditionalEdges(from, [core](const graph::StateView& v) { return (*core)(v); },
                              mapping);
  }
  py_.AddConditionalEdges(from, r, mapping);
}

void StateGraphPy::AddCoreConditionalEdges(const std::string& from,
                                           std::shared_ptr<graph::RouterFn> router,
                                           graph::CoreGraphBuilder::Mapping mapping) {
  // The core builder gets copies first, because router and mapping are moved away below. In the
  // opposite order it would capture an empty pointer. No Python object is involved, so all_core_
  // stays as it is.
  core_.AddConditionalEdges(from, [router](const graph::StateView& v) { return (*router)(v); },
                            mapping);
  PyRouter r;
  r.core = std::move(router);
  py_.AddConditionalEdges(from, r, std::move(mapping));
}

StateGraphPy::Compiled StateGraphPy::Compile() const {
  // The merge rules are turned into a Python dict once per compiled graph and shared by its runs.
  Compiled c{py_.Compile(), std::nullopt, RulesDict(py_.schema())};
  if (all_core_) c.core = core_.Compile();
  return c;
}

// Reports the Python callables the builder owns to the garbage collector. Core steps and routers
// have no valid callable and are skipped. A nonzero result from visit must end the traversal and
// be returned, but ForEachCallable carries on regardless, so the lambdas test rc themselves.
int StateGraphPy::Traverse(visitproc visit, void* arg) const {
  int rc = 0;
  py_.ForEachCallable(
      [&](const PyStep& s) { if (!rc && s.callable.is_valid()) rc = visit(s.callable.ptr(), arg); },
      [&](const PyRouter& r) { if (!rc && r.callable.is_valid()) rc = visit(r.callable.ptr(), arg); });
  return rc;
}

void StateGraphPy::Clear() {
  // Copied because py_, which holds the schema, is replaced on the next line. Replacing the
  // builders drops their callables, which breaks reference cycles through this object.
  graph::StateSchema schema = py_.schema();
  py_ = graph::GraphBuilder<PyBackend>(schema);
  core_ = graph::CoreGraphBuilder(schema);
}

graph::RunConfig RunConfigFrom(nb::handle config) {
  // A key that is absent leaves the default of RunConfig in place, and keys not named below are
  // ignored.
  graph::RunConfig rc;
  if (config.is_none()) return rc;
  if (!PyDict_Check(config.ptr()))
    throw TypeError("config must be a dict, not " + TypeName(config));
  nb::dict d = nb::borrow<nb::dict>(config);
  if (d.contains("metadata")) {
    nb::object md = d["metadata"];
    if (!md.is_none()) rc.metadata = ToMap(md, "metadata");
  }
  if (d.contains("tags")) {
    nb::object tags = d["tags"];
    // Giving the key replaces the default tags, so None means no tags at all.
    rc.tags.clear();
    if (!tags.is_none()) {
      // A plain text is refused because it can be iterated as well: "abc" would become the tags a,
      // b and c.
      if (!PyList_Check(tags.ptr()) && !PyTuple_Check(tags.ptr()))
        throw TypeError("tags must be a list of texts, not " + TypeName(tags));
      for (auto t : tags) rc.tags.push_back(nb::cast<std::string>(t));
    }
  }
  if (d.contains("max_concurrency")) {
    nb::object mc = d["max_concurrency"];
    if (mc.is_none()) {
      // None removes the limit, whereas leaving the key out keeps the default.
      rc.max_concurrency.reset();
    } else {
      // bool is a subclass of int in Python, so True would otherwise be read as 1.
      if (!PyLong_Check(mc.ptr()) || PyBool_Check(mc.ptr()))
        throw TypeError("max_concurrency must be an int or None, not " + TypeName(mc));
      rc.max_concurrency = nb::cast<int>(mc);
    }
  }
  if (d.contains("on_superstep") && !nb::object(d["on_superstep"]).is_none()) {
    nb::object fn = d["on_superstep"];
    if (!PyCallable_Check(fn.ptr())) throw TypeError("on_superstep must be callable, not " + TypeName(fn));
    // Called with or without the GIL (core runs release it).
    auto holder = std::shared_ptr<nb::object>(new nb::object(fn), [](nb::object* o) {
      // The last copy of the callback may be dropped while the GIL is not held, and releasing a
      // Python object needs it. Copies of the config share this one holder and so do not touch the
      // Python reference count.
      nb::gil_scoped_acquire gil;
      delete o;
    });
    rc.on_superstep = [holder](int step, const std::vector<std::string>& names) {
      nb::gil_scoped_acquire gil;
      nb::list l;
      for (const auto& n : names) l.append(nb::str(n.c_str()));
      (*holder)(step, l);
    };
  }
  if (d.contains("recursion_limit")) {
    nb::object rl = d["recursion_limit"];
    // Unlike max_concurrency, None is an error here: a run cannot be given an absent recursion
    // limit.
    if (!PyLong_Check(rl.ptr()) || PyBool_Check(rl.ptr()))
      throw TypeError("recursion_limit must be an int, not " + TypeName(rl));
    rc.recursion_limit = nb::cast<int>(rl);
  }
  return rc;
}

namespace {

using Compiled = StateGraphPy::Compiled;

// Shared by invoke and invoke_with_trace; the former passes a null trace. The config is read
// before the paths part, so a wrong value raises before any step runs.
nb::object Invoke(const Compiled& c, nb::handle input, nb::handle config, graph::RunTrace* trace) {
  graph::RunConfig rc = RunConfigFrom(config);
  if (c.core) {
    Map in = ToMap(input, "the input of a run");
    Map out;
    {
      // The wait covers the core run alone. ToMap before it and ToDict after it handle Python
      // objects, so they must stay outside this block.
      orvane::py::HostWait wait;
      graph::CoreBackend backend;
      out = c.core->Invoke(backend, in, rc, trace);
    }
    return ToDict(out);
  }
  // Each run has its own backend, but they all refer to the same rules dict. The input is passed
  // on without conversion.
  PyBackend backend(c.rules);
  return c.py.Invoke(backend, nb::borrow(input), rc, trace);
}

struct DrawableGraph {
  graph::GraphShape shape;
};

nb::bytes DrawPng(const DrawableGraph& g, nb::handle draw_method) {
  std::string method;
  // Accepts a text, an enum member through its value, or anything else through str().
  if (PyUnicode_Check(draw_method.ptr())) {
    method = nb::cast<std::string>(draw_method);
  } else if (nb::hasattr(draw_method, "value")) {
    method = nb::cast<std::string>(nb::str(draw_method.attr("value")));
  } else {
    method = nb::cast<std::string>(nb::str(draw_method));
  }
  // Makes "api" as good as "API". The cast to unsigned char is required because toupper is
  // undefined for negative values.
  for (auto& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (method != "API")
    throw ValueError("draw_mermaid_png supports the remote rendering method 'API' only");
  std::string mermaid = graph::DrawMermaid(g.shape);
  std::string png;
  {
    // Ends before the bytes object is made, which needs Python again. The explicit size below
    // matters too, since PNG data contains zero bytes.
    orvane::py::HostWait wait;
    png = graph::RenderMermaidPng(mermaid, graph::DefaultMermaidRenderSettings());
  }
  return nb::bytes(png.data(), png.size());
}

// Instances of a heap type own a reference to their type, so it is visited as well. The collector
// can meet an object whose __init__ has not finished; there is no C++ object to look into yet,
// hence the inst_ready test.
template <class T>
int TraverseSlot(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  return nb::inst_ptr<T>(self)->Traverse(visit, arg);
}

template <class T>
int ClearSlot(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<T>(self)->Clear();
  return 0;
}

// Each class needs its own table, because the slot functions treat the instance's memory as the
// type they were instantiated with. The zero entry ends the table.
PyType_Slot kGraphSlots[] = {{Py_tp_traverse, (void*)&TraverseSlot<StateGraphPy>},
                             {Py_tp_clear, (void*)&ClearSlot<StateGraphPy>},
                             {0, nullptr}};
PyType_Slot kCompiledSlots[] = {{Py_tp_traverse, (void*)&TraverseSlot<Compiled>},
                                {Py_tp_clear, (void*)&ClearSlot<Compiled>},
                                {0, nullptr}};

void Bind(nb::module_& m) {
  // Exported so that Python code names the start and end with the very texts the core compares
  // against.
  m.attr("END") = graph::kEnd;
  m.attr("START") = graph::kStart;

  nb::class_<DrawableGraph>(m, "DrawableGraph")
      .def("draw_ascii", [](const DrawableGraph& g) { return graph::DrawAscii(g.shape); })
      .def("print_ascii",
           [](const DrawableGraph& g) {
             std::string text = graph::DrawAscii(g.shape);
             // Takes off one newline at most; blank lines before it are kept.
             if (!text.empty() && text.back() == '\n') text.pop_back();
             PrintLine(text);
           })
      .def("draw_mermaid", [](const DrawableGraph& g) { return graph::DrawMermaid(g.shape); })
      .def("draw_mermaid_png", &DrawPng, nb::arg("draw_method") = "API")
      .def_prop_ro("nodes", [](const DrawableGraph& g) { return g.shape.nodes; })
      .def_prop_ro("edges", [](const DrawableGraph& g) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : g.shape.edges) out.emplace_back(e.from, e.to);
        return out;
      });

  nb::class_<Compiled>(m, "CompiledStateGraph", nb::type_slots(kCompiledSlots))
      .def("invoke",
           [](const Compiled& c, nb::handle input, nb::handle config, nb::kwargs) {
             // Extra keyword arguments are accepted but have no effect on the run.
             return Invoke(c, input, config, nullptr);
           },
           nb::arg("input"), nb::arg("config") = nb::none(), nb::arg("kwargs"))
      .def("invoke_with_trace",
           [](const Compiled& c, nb::handle input, nb::handle config) {
             graph::RunTrace trace;
             nb::object state = Invoke(c, input, config, &trace);
             // The trace is turned into nested lists: a run of a, then b and c together, gives
             // [["a"], ["b", "c"]].
             nb::list steps;
             for (const auto& s : trace) {
               nb::list names;
               for (const auto& n : s) names.append(nb::str(n.c_str()));
               steps.append(names);
             }
             return nb::make_tuple(state, steps);
           },
           nb::arg("input"), nb::arg("config") = nb::none(),
           "Runs like invoke and also returns the names of the steps that ran, one list per "
           "super-step.")
      .def_prop_ro("runs_in_core", [](const Compiled& c) { return c.core.has_value(); })
      .def("get_graph", [](const Compiled& c) { return DrawableGraph{c.py.Shape()}; });

  nb::class_<StateGraphPy>(m, "StateGraph", nb::type_slots(kGraphSlots))
      .def("__init__",
           [](StateGraphPy* self, nb::handle schema) {
             // nanobind has already allocated the memory, so the object is constructed in place.
             // If SchemaFrom throws, nothing has been constructed and the instance does not become
             // ready.
             new (self) StateGraphPy(SchemaFrom(schema));
           },
           nb::arg("state_schema"))
      .def("add_node", &StateGraphPy::AddNode, nb::arg("node"), nb::arg("action"))
      .def("set_entry_point", &StateGraphPy::SetEntryPoint, nb::arg("key"))
      .def("add_edge", &StateGraphPy::AddEdge, nb::arg("start_key"), nb::arg("end_key"))
      .def("add_conditional_edges", &StateGraphPy::AddConditionalEdges, nb::arg("source"),
           nb::arg("path"), nb::arg("path_map") = nb::none())
      .def("compile", &StateGraphPy::Compile);
}

const ModulePart kPart(10, &Bind);

}  // namespace

}  // namespace orvane::py
