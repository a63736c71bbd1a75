// A state-graph runner: named steps over a declared state, plain and
// conditional edges, run in super-steps.
//
// The scheduler is written once over a Backend that says what a state, a
// step and a routing function are; the core instantiates it with core
// values (CoreBackend, below), and the Python binding with Python objects,
// so a graph of Python callables never converts its state.
//
// A Backend provides:
//   using Step, Router, State, Partial;
//   static constexpr bool kConcurrent;       // may steps of a super-step run on threads
//   State NewState(const StateSchema&);
//   void MergeInput(const StateSchema&, State&, const Partial&);
//   Partial CallStep(const Step&, const StateSchema&, State&, const std::string& node);
//   std::string CallRouter(const Router&, const StateSchema&, State&, const std::string& node);
//   void Merge(const StateSchema&, State&, std::vector<std::pair<const std::string*, Partial>>&);
//   State Finish(const StateSchema&, State&&);   // the state as handed back
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/errors.h"
#include "common/step_label.h"
#include "graph/graph_shape.h"
#include "graph/run_config.h"
#include "graph/state_schema.h"

namespace orvane::graph {

// Names of the steps that ran, one list per super-step.
using RunTrace = std::vector<std::vector<std::string>>;

template <class Backend>
class CompiledGraph;

template <class Backend>
class GraphBuilder {
 public:
  using Step = typename Backend::Step;
  using Router = typename Backend::Router;
  // outcome -> target step (or kEnd)
  using Mapping = std::vector<std::pair<std::string, std::string>>;

  explicit GraphBuilder(StateSchema schema) : schema_(std::move(schema)) {}

  const StateSchema& schema() const { return schema_; }

  // ValueError for an empty, reserved or already used name.
  void AddNode(std::string name, Step step) {
    if (name.empty() || name == kStart || name == kEnd)
      throw ValueError("'" + name + "' cannot be used as a step name");
    for (const auto& n : nodes_)
      if (n.name == name) throw ValueError("step '" + name + "' is already present");
    nodes_.push_back({std::move(name), std::move(step)});
  }

  void SetEntryPoint(std::string name) { entry_ = std::move(name); }

  // `to` may be kEnd, which schedules nothing.
  void AddEdge(std::string from, std::string to) {
    edges_.push_back({std::move(from), std::move(to)});
  }

  // Without a mapping the routing function's outcome names the next step.
  void AddConditionalEdges(std::string from, Router router, std::optional<Mapping> mapping) {
    branches_.push_back({std::move(from), std::move(router), std::move(mapping)});
  }

  // Checks that every edge joins known steps and an entry is set; the
  // builder can be compiled again after further changes.
  CompiledGraph<Backend> Compile() const;

  // Visits every step and routing function (a host's garbage collector
  // needs to see what a graph holds).
  template <class StepVisitor, class RouterVisitor>
  void ForEachCallable(StepVisitor&& on_step, RouterVisitor&& on_router) const {
    for (const auto& n : nodes_) on_step(n.step);
    for (const auto& b : branches_) on_router(b.router);
  }

 private:
  friend class CompiledGraph<Backend>;
  struct Node {
    std::string name;
    Step step;
  };
  struct Edge {
    std::string from, to;
  };
  struct Branch {
    std::string from;
    Router router;
    std::optional<Mapping> mapping;
  };

  StateSchema schema_;
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::vector<Branch> branches_;
  std::string entry_;
};

template <class Backend>
class CompiledGraph {
 public:
  using State = typename Backend::State;
  using Partial = typename Backend::Partial;

  const StateSchema& schema() const { return data_->schema; }
  GraphShape Shape() const { return data_->shape; }

  template <class StepVisitor, class RouterVisitor>
  void ForEachCallable(StepVisitor&& on_step, RouterVisitor&& on_router) const {
    if (!data_) return;
    for (const auto& n : data_->nodes) {
      on_step(n.step);
      for (const auto& b : n.branches) on_router(b.router);
    }
  }

  // Runs one question: writes input into a fresh state, then runs
  // super-steps until none is scheduled. Errors of steps and routing
  // functions propagate; exceeding config.recursion_limit throws
  // RecursionLimitError; an outcome without a mapping throws ValueError
  // naming the outcome and the step. Safe to call from several threads at
  // once (a run shares nothing with another) as far as the steps are.
  State Invoke(Backend& backend, const Partial& input, const RunConfig& config,
               RunTrace* trace = nullptr) const;

 private:
  friend class GraphBuilder<Backend>;
  static constexpr int kEndIndex = -1;

  struct Branch {
    typename Backend::Router router;
    bool has_mapping;
    std::unordered_map<std::string, int> mapping;
  };
  struct Node {
    std::string name;
    typename Backend::Step step;
    std::vector<int> targets;  // plain edges
    std::vector<Branch> branches;
  };
  struct Data {
    StateSchema schema;
    std::vector<Node> nodes;
    std::unordered_map<std::string, int> index;
    int entry = 0;
    GraphShape shape;
  };

  int Resolve(const std::string& from, const std::string& outcome, const Branch& b) const;
  void RunSuperStep(Backend& backend, State& state, const std::vector<int>& scheduled,
                    const RunConfig& config) const;

  std::shared_ptr<const Data> data_;
};

// ---------------------------------------------------------------------------

template <class Backend>
CompiledGraph<Backend> GraphBuilder<Backend>::Compile() const {
  using Graph = CompiledGraph<Backend>;
  auto data = std::make_shared<typename Graph::Data>();
  data->schema = schema_;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    data->index.emplace(nodes_[i].name, static_cast<int>(i));
    data->nodes.push_back({nodes_[i].name, nodes_[i].step, {}, {}});
    data->shape.nodes.push_back(nodes_[i].name);
  }
  auto node_index = [&](const std::string& name, const char* role) -> int {
    if (name == kEnd) return Graph::kEndIndex;
    auto it = data->index.find(name);
    if (it == data->index.end())
      throw ValueError(std::string(role) + " '" + name + "' is not a step of the graph");
    return it->second;
  };
  if (entry_.empty()) throw ValueError("the graph has no entry point; call set_entry_point first");
  data->entry = node_index(entry_, "entry point");
  if (data->entry == Graph::kEndIndex) throw ValueError("the entry point cannot be the end");
  data->shape.edges.push_back({kStart, entry_, std::nullopt, false});

  for (const auto& e : edges_) {
    int from = node_index(e.from, "edge source");
    if (from == Graph::kEndIndex) throw ValueError("an edge cannot start at the end");
    int to = node_index(e.to, "edge target");
    data->nodes[from].targets.push_back(to);
    data->shape.edges.push_back({e.from, e.to, std::nullopt, false});
  }
  for (const auto& b : branches_) {
    int from = node_index(b.from, "branch source");
    if (from == Graph::kEndIndex) throw ValueError("a conditional edge cannot start at the end");
    typename Graph::Branch branch{b.router, b.mapping.has_value(), {}};
    if (b.mapping) {
      for (const auto& [outcome, target] : *b.mapping) {
        branch.mapping[outcome] = node_index(target, "branch target");
        data->shape.edges.push_back({b.from, target, outcome, true});
      }
    } else {
      // Any step may follow: draw the possibility to each.
      for (const auto& n : nodes_) data->shape.edges.push_back({b.from, n.name, std::nullopt, true});
    }
    data->nodes[from].branches.push_back(std::move(branch));
  }
  Graph graph;
  graph.data_ = std::move(data);
  return graph;
}

template <class Backend>
int CompiledGraph<Backend>::Resolve(const std::string& from, const std::string& outcome,
                                    const Branch& b) const {
  if (b.has_mapping) {
    auto it = b.mapping.find(outcome);
    if (it == b.mapping.end()) {
      std::string known;
      for (const auto& [k, v] : b.mapping) known += (known.empty() ? "'" : ", '") + k + "'";
      throw ValueError("the routing function after step '" + from + "' returned '" + outcome +
                       "', which its mapping does not contain (it maps " + known + ")");
    }
    return it->second;
  }
  if (outcome == kEnd) return kEndIndex;
  auto it = data_->index.find(outcome);
  if (it == data_->index.end())
    throw ValueError("the routing function after step '" + from + "' returned '" + outcome +
                     "', which is not a step of the graph");
  return it->second;
}

template <class Backend>
void CompiledGraph<Backend>::RunSuperStep(Backend& backend, State& state,
                                          const std::vector<int>& scheduled,
                                          const RunConfig& config) const {
  const auto& nodes = data_->nodes;
  std::vector<std::pair<const std::string*, Partial>> partials(scheduled.size());
  for (std::size_t i = 0; i < scheduled.size(); ++i) partials[i].first = &nodes[scheduled[i]].name;

  std::size_t width = scheduled.size();
  if (config.max_concurrency && *config.max_concurrency > 0)
    width = std::min<std::size_t>(width, static_cast<std::size_t>(*config.max_concurrency));
  if (!Backend::kConcurrent || width <= 1) {
    for (std::size_t i = 0; i < scheduled.size(); ++i) {
      const Node& n = nodes[scheduled[i]];
      StepLabel label(n.name);
      partials[i].second = backend.CallStep(n.step, data_->schema, state, n.name);
    }
  } else {
    // Steps of one super-step see the same state and must write disjoint
    // keys; they run in waves of at most `width` threads.
    std::vector<std::exception_ptr> errors(scheduled.size());
    for (std::size_t begin = 0; begin < scheduled.size(); begin += width) {
      std::size_t end = std::min(scheduled.size(), begin + width);
      // Step threads answer to the caller's cancel token; while the caller
      // waits for them it keeps testing the token, so that a request the
      // token's poll hook can only see on this thread (the host's signals)
      // still reaches them.
      CancelToken* token = CurrentCancelToken();
      std::size_t running = end - begin - 1;
      std::mutex running_mu;
      std::condition_variable running_cv;
      std::vector<std::thread> threads;
      for (std::size_t i = begin + 1; i < end; ++i) {
        threads.emplace_back([&, i] {
          CancelScope scope(token);
          try {
            const Node& n = nodes[scheduled[i]];
            StepLabel label(n.name);
            partials[i].second = backend.CallStep(n.step, data_->schema, state, n.name);
          } catch (...) {
            errors[i] = std::current_exception();
          }
          std::lock_guard<std::mutex> lock(running_mu);
          --running;
          running_cv.notify_all();
        });
      }
      try {
        const Node& n = nodes[scheduled[begin]];
        StepLabel label(n.name);
        partials[begin].second = backend.CallStep(n.step, data_->schema, state, n.name);
      } catch (...) {
        errors[begin] = std::current_exception();
      }
      if (token) {
        std::unique_lock<std::mutex> lock(running_mu);
        while (running > 0) {
          if (running_cv.wait_for(lock, std::chrono::milliseconds(kCancelPollMillis),
                                  [&] { return running == 0; }))
            break;
          lock.unlock();
          token->IsCancelled();
          lock.lock();
        }
      }
      for (auto& t : threads) t.join();
    }
    for (auto& e : errors)
      if (e) std::rethrow_exception(e);
  }
  backend.Merge(data_->schema, state, partials);
}

template <class Backend>
typename CompiledGraph<Backend>::State CompiledGraph<Backend>::Invoke(
    Backend& backend, const Partial& input, const RunConfig& config, RunTrace* trace) const {
  if (!data_) throw Error("this compiled graph was cleared and cannot run");
  const auto& nodes = data_->nodes;
  State state = backend.NewState(data_->schema);
  backend.MergeInput(data_->schema, state, input);

  std::vector<int> scheduled{data_->entry};
  std::vector<char> is_next(nodes.size(), 0);
  int steps = 0;
  while (!scheduled.empty()) {
    if (steps >= config.recursion_limit) {
      throw RecursionLimitError("Recursion limit of " + std::to_string(config.recursion_limit) +
                                " super-steps reached without hitting a stop condition; raise "
                                "recursion_limit in the run configuration if the graph needs more");
    }
    ++steps;
    if (config.on_superstep) {
      std::vector<std::string> names;
      for (int i : scheduled) names.push_back(nodes[i].name);
      config.on_superstep(steps, names);
    }
    RunSuperStep(backend, state, scheduled, config);
    if (trace) {
      trace->emplace_back();
      for (int i : scheduled) trace->back().push_back(nodes[i].name);
    }
    // A step scheduled by several edges runs once; the next super-step
    // runs its steps in the order they were added to the graph.
    std::vector<int> next;
    auto schedule = [&](int target) {
      if (target != kEndIndex && !is_next[target]) {
        is_next[target] = 1;
        next.push_back(target);
      }
    };
    for (int i : scheduled) {
      const Node& n = nodes[i];
      for (int t : n.targets) schedule(t);
      for (const Branch& b : n.branches) {
        std::string outcome = backend.CallRouter(b.router, data_->schema, state, n.name);
        schedule(Resolve(n.name, outcome, b));
      }
    }
    std::sort(next.begin(), next.end());
    for (int i : next) is_next[i] = 0;
    scheduled = std::move(next);
  }
  return backend.Finish(data_->schema, std::move(state));
}

}  // namespace orvane::graph
