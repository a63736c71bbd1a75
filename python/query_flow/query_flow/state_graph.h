// The graph builder and compiled graph as Python sees them. A graph whose
// steps and routing functions are all core functions also keeps a core
// twin, and runs without the GIL and without converting state per step.
#pragma once

#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "graph/core_backend.h"
#include "graph/run_config.h"
#include "query_flow/query_flow/py_backend.h"

namespace orvane::py {

class StateGraphPy {
 public:
  explicit StateGraphPy(graph::StateSchema schema)
      : py_(schema), core_(schema) {}

  const graph::StateSchema& schema() const { return py_.schema(); }

  // step: a core function, a Python callable, or an object with invoke().
  void AddNode(const std::string& name, nb::handle step);
  void SetEntryPoint(const std::string& name);
  void AddEdge(const std::string& from, const std::string& to);
  // path_map: dict outcome -> step, list of step names, or None.
  void AddConditionalEdges(const std::string& from, nb::handle path, nb::handle path_map);
  // Core routing function given directly (the flow's own topology).
  void AddCoreConditionalEdges(const std::string& from, std::shared_ptr<graph::RouterFn> router,
                               graph::CoreGraphBuilder::Mapping mapping);

  struct Compiled {
    graph::CompiledGraph<PyBackend> py;
    std::optional<graph::CoreCompiledGraph> core;
    nb::dict rules;

    int Traverse(visitproc visit, void* arg) const {
      int rc = 0;
      py.ForEachCallable(
          [&](const PyStep& s) { if (!rc && s.callable.is_valid()) rc = visit(s.callable.ptr(), arg); },
          [&](const PyRouter& r) { if (!rc && r.callable.is_valid()) rc = visit(r.callable.ptr(), arg); });
      return rc;
    }
    void Clear() {
      py = graph::CompiledGraph<PyBackend>();
      core.reset();
    }
  };
  Compiled Compile() const;

  // For the garbage collector: visit and drop the Python objects held.
  int Traverse(visitproc visit, void* arg) const;
  void Clear();

 private:
  graph::GraphBuilder<PyBackend> py_;
  graph::CoreGraphBuilder core_;
  bool all_core_ = true;
};

// Reads a run configuration dict (None: the defaults); unknown keys are
// ignored, wrong types raise TypeError naming the key.
graph::RunConfig RunConfigFrom(nb::handle config);

// A state declaration from Python: a StateSchema (such as SQLState), or a
// dict of key -> "replace" | "append" | "add".
graph::StateSchema SchemaFrom(nb::handle schema);

}  // namespace orvane::py
