// The runner over Python objects: the state is a dict, steps and routing
// functions are Python callables or core functions. Python steps see a
// shallow copy of the state dict and return a dict of the keys they change;
// merging works on the Python objects themselves, so a graph of Python
// steps never converts its state.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "graph/core_backend.h"
#include "graph/runner.h"

namespace orvane::py {

namespace nb = nanobind;

struct PyStep {
  nb::object callable;                   // a Python callable, or
  std::shared_ptr<graph::StepFn> core;   // a core step
};

struct PyRouter {
  nb::object callable;
  std::shared_ptr<graph::RouterFn> core;
};

class PyBackend {
 public:
  using Step = PyStep;
  using Router = PyRouter;
  using State = nb::dict;
  using Partial = nb::object;
  // Python steps take the GIL in turn anyway; run them one after another.
  static constexpr bool kConcurrent = false;

  // rules: state key (str) -> merge rule (int of graph::MergeRule).
  explicit PyBackend(nb::dict rules) : rules_(std::move(rules)) {}

  State NewState(const graph::StateSchema&) { return nb::dict(); }
  void MergeInput(const graph::StateSchema& schema, State& state, const Partial& input);
  Partial CallStep(const Step& step, const graph::StateSchema& schema, State& state,
                   const std::string& node);
  std::string CallRouter(const Router& router, const graph::StateSchema& schema, State& state,
                         const std::string& node);
  void Merge(const graph::StateSchema& schema, State& state,
             std::vector<std::pair<const std::string*, Partial>>& partials);
  State Finish(const graph::StateSchema& schema, State&& state);

 private:
  void MergeOne(State& state, nb::handle partial, const std::string& writer);
  nb::dict rules_;
};

// The merge-rule dict PyBackend takes, built from a schema.
nb::dict RulesDict(const graph::StateSchema& schema);

}  // namespace orvane::py
