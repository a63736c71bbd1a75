// The query flow's side of the runner: the SQLState declaration, the run
// configuration defaults and the topology wiring over any 13 steps.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "common/convert.h"
#include "common/core_callable.h"
#include "common/errors.h"
#include "common/module_parts.h"
#include "flow/query_flow_topology.h"
#include "flow/sql_state.h"
#include "query_flow/query_flow/state_graph.h"

namespace orvane::py {

// Converts Python declarations into the core's state schema and lays the query flow out on a
// graph. SchemaFrom takes a bound StateSchema as it is or builds one from a dict, handing the keys
// over in the dict's order. ConfigGraph makes a run configuration and has it checked at once,
// while WireQueryFlow adds nodes first and then the entry point and edges that refer to them by
// name. Bind exposes these to Python together with the SQLState declaration and a step that
// returns fixed values.
graph::StateSchema SchemaFrom(nb::handle schema) {
  if (nb::isinstance<graph::StateSchema>(schema)) return nb::cast<graph::StateSchema>(schema);
  if (PyDict_Check(schema.ptr())) {
    std::vector<std::pair<std::string, graph::MergeRule>> keys;
    for (auto [k, v] : nb::borrow<nb::dict>(schema))
      keys.emplace_back(nb::cast<std::string>(k), graph::ParseMergeRule(nb::cast<std::string>(v)));
    return graph::StateSchema(std::move(keys));
  }
  throw TypeError("a state declaration is a StateSchema or a dict of key -> merge rule, not " +
                  nb::cast<std::string>(nb::type_name(schema.type())));
}

namespace {

using ConstantStep = CoreCallable<2>;

nb::dict ConfigGraph(nb::handle metadata, nb::handle tags, nb::handle max_concurrency,
                     nb::handle recursion_limit) {
  nb::dict config;
  config["metadata"] = metadata;
  // Only None gets the default, so an empty list stays empty. The default list is new on each
  // call, so appending to one configuration's tags does not reach another.
  if (tags.is_none()) {
    nb::list t;
    t.append("query_flow");
    config["tags"] = t;
  } else {
    config["tags"] = tags;
  }
  config["max_concurrency"] = max_concurrency;
  config["recursion_limit"] = recursion_limit;
  RunConfigFrom(config);  // reject wrong types now rather than at the first run
  return config;
}

// The two loops together demand exactly the names in kQueryFlowSteps: the first refuses extra
// names, the second missing ones. The first covers the whole dict before any node is added, so a
// misspelt name leaves the graph untouched.
void WireQueryFlow(StateGraphPy& g, nb::dict steps) {
  for (auto [k, v] : steps) {
    auto name = nb::cast<std::string>(k);
    bool known = false;
    for (const char* s : flow::kQueryFlowSteps) known = known || name == s;
    if (!known) throw ValueError("'" + name + "' is not a step of the query flow");
  }
  // Walks the core's list and not the dict, so nodes are added in the same order however the
  // caller arranged steps.
  for (const char* name : flow::kQueryFlowSteps) {
    if (!steps.contains(name)) throw ValueError(std::string("no step given for '") + name + "'");
    g.AddNode(name, steps[name]);
  }
  g.SetEntryPoint("init_node");
  for (const auto& e : flow::kQueryFlowEdges) g.AddEdge(e.from, e.to);
  for (const auto& b : flow::QueryFlowBranches()) {
    // The router goes in as a core function, the kind that PyBackend::CallRouter runs on a
    // DictView without copying the state.
    g.AddCoreConditionalEdges(b.from, std::make_shared<graph::RouterFn>(flow::RouterByName(b.router)),
                              b.mapping);
  }
}

void Bind(nb::module_& m) {
  nb::class_<graph::StateSchema>(m, "StateSchema")
      .def("__init__",
           [](graph::StateSchema* self, nb::dict keys) { new (self) graph::StateSchema(SchemaFrom(keys)); },
           nb::arg("keys"))
      .def("keys",
           [](const graph::StateSchema& s) {
             std::vector<std::string> out;
             for (const auto& [k, r] : s.keys()) out.push_back(k);
             return out;
           })
      .def("rule",
           [](const graph::StateSchema& s, const std::string& key) {
             // RuleOf gives an empty optional for an undeclared key; that becomes a KeyError, as
             // for a Python dict.
             auto r = s.RuleOf(key);
             if (!r) throw KeyError(key);
             return std::string(graph::MergeRuleName(*r));
           },
           nb::arg("key"))
      .def("__contains__", [](const graph::StateSchema& s, const std::string& key) {
        return s.IndexOf(key).has_value();
      })
      .def("__len__", &graph::StateSchema::size)
      .def("__repr__", [](const graph::StateSchema& s) {
        std::string out = "StateSchema({";
        // Puts the separator between entries and not before the first; an empty schema prints as
        // StateSchema({}).
        bool first = true;
        for (const auto& [k, r] : s.keys()) {
          if (!first) out += ", ";
          first = false;
          out += "'" + k + "': '" + std::string(graph::MergeRuleName(r)) + "'";
        }
        return out + "})";
      });
  // Needs the StateSchema class registered above, since nb::cast looks up the Python class of the
  // C++ type.
  m.attr("SQLState") = nb::cast(flow::SqlStateSchema());

  m.def("_config_graph", &ConfigGraph, nb::arg("metadata") = nb::none(),
        nb::arg("tags") = nb::none(), nb::arg("max_concurrency") = 20,
        nb::arg("recursion_limit") = 50,
        "The run configuration map: metadata, tags, max_concurrency, recursion_limit.");
  m.def("wire_query_flow", &WireQueryFlow, nb::arg("graph"), nb::arg("steps"),
        "Adds the query flow's 13 steps (given by name in `steps`), its entry point, plain "
        "edges and conditional edges with the flow's routing functions to `graph`.");

  BindCoreCallable<2>(m, "ConstantStep");
  m.def("constant_step",
        [](nb::dict partial) {
          ConstantStep s;
          s.name = "constant_step";
          // Converted once, when the step is made, so later changes to the caller's dict do not
          // alter what the step returns.
          Map values = ToMap(partial, "partial");
          // The lambda owns its copy of the values and returns a fresh copy per call, so one run
          // cannot affect the next through the result.
          s.step = std::make_shared<graph::StepFn>([values](graph::StateView&) { return values; });
          return s;
        },
        nb::arg("partial"), "A core step that always returns `partial`.");
}

// Runs Bind's registration when the library is loaded; nothing else in this file refers to Bind.
const ModulePart kPart(5, &Bind);

}  // namespace
}  // namespace orvane::py
