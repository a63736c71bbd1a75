/*
 * Builds small step graphs, runs them and checks the final state, the trace of super-steps, the
 * concurrency and the errors. A test fills a CoreGraphBuilder with steps, edges and an entry
 * point, compiles it and invokes the result on a CoreBackend with an input map. Steps return
 * partial maps, which are merged into the state by the rule that Schema() gives each key. Steps
 * scheduled together form one super-step, which the RunTrace shows as one inner list.
 */
#include "graph/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/cancel.h"
#include "common/errors.h"
#include "graph/core_backend.h"

namespace orvane::graph {
namespace {

StateSchema Schema() {
  // One key for each merge rule used here, so a test chooses how writes combine by choosing the
  // key.
  return StateSchema({{"text", MergeRule::kReplace},
                      {"items", MergeRule::kAppend},
                      {"count", MergeRule::kAdd}});
}

StepFn Returns(Map partial) {
  // The map is captured by value because the step outlives this call and may run several times,
  // each time returning the same partial.
  return [partial](StateView&) { return partial; };
}

TEST(Runner, MergesByRuleAndSeesDefaultsOfUnwrittenKeys) {
  CoreGraphBuilder g(Schema());
  g.AddNode("a", [](StateView& s) {
    // Nothing wrote these yet: append reads as [], replace as absent.
    EXPECT_EQ(s.At("items"), Value(List{}));
    EXPECT_EQ(s.At("count"), Value(10));  // the input's
    EXPECT_EQ(s.Find("text"), nullptr);
    return Map{{"text", Value("one")}, {"items", Value(List{Value("x")})}, {"count", Value(2)}};
  });
  g.AddNode("b", Returns(Map{{"text", Value("two")}, {"items", Value(List{Value("y")})},
                             {"count", Value(3)}}));
  g.SetEntryPoint("a");
  g.AddEdge("a", "b");
  g.AddEdge("b", kEnd);
  CoreBackend backend;
  RunTrace trace;
  // The input counts as the starting state: count goes 10 + 2 + 3 = 15, items grows from [] to [x]
  // to [x, y], and text keeps only the last write.
  Map out = g.Compile().Invoke(backend, Map{{"count", Value(10)}}, RunConfig{}, &trace);
  EXPECT_EQ(out, (Map{{"text", Value("two")},
                      {"items", Value(List{Value("x"), Value("y")})},
                      {"count", Value(15)}}));
  EXPECT_EQ(trace, (RunTrace{{"a"}, {"b"}}));
}

TEST(Runner, StepScheduledTwiceInOneSuperStepRunsOnce) {
  CoreGraphBuilder g(Schema());
  g.AddNode("start", Returns({}));
  g.AddNode("left", Returns({}));
  g.AddNode("join", Returns(Map{{"count", Value(1)}}));
  g.SetEntryPoint("start");
  g.AddEdge("start", "left");
  g.AddEdge("start", "join");
  g.AddEdge("left", "join");
  // Outcome "j" maps to join, which the plain edge from start schedules as well. Both requests
  // fall in one super-step and give one run; the edge from left asks again a super-step later,
  // which is a run of its own.
  g.AddConditionalEdges("start", [](const StateView&) { return std::string("j"); },
                        CoreGraphBuilder::Mapping{{"j", "join"}});
  CoreBackend backend;
  RunTrace trace;
  Map out = g.Compile().Invoke(backend, Map{}, RunConfig{}, &trace);
  EXPECT_EQ(trace, (RunTrace{{"start"}, {"left", "join"}, {"join"}}));
  // Two runs add 1 each; running the duplicate too would give 3.
  EXPECT_EQ(out.At("count"), Value(2));
}

TEST(Runner, StepsOfOneSuperStepRunConcurrentlyUpToTheLimit) {
  for (int limit : {1, 2}) {
    std::atomic<int> running{0}, peak{0};
    // The 30 ms stay makes steps that are allowed to overlap do so, and peak keeps how many were
    // inside at once.
    auto slow = [&](StateView&) {
      int now = ++running;
      peak = std::max(peak.load(), now);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      --running;
      return Map{};
    };
    CoreGraphBuilder g(Schema());
    g.AddNode("fork", Returns({}));
    g.AddNode("x", slow);
    g.AddNode("y", slow);
    g.SetEntryPoint("fork");
    g.AddEdge("fork", "x");
    g.AddEdge("fork", "y");
    CoreBackend backend;
    RunConfig config;
    config.max_concurrency = limit;
    g.Compile().Invoke(backend, Map{}, config);
    // Equality checks both sides: with 1 the slow steps take turns, with 2 they really overlap.
    EXPECT_EQ(peak.load(), limit);
  }
}

// A host can see its stop request only on the calling thread (Python runs
// signal handlers on its main thread); a step waiting on another thread must
// still stop, also after the caller's own step is done.
TEST(Runner, StepThreadsAnswerToTheCallersCancelToken) {
  const std::thread::id caller = std::this_thread::get_id();
  const auto start = std::chrono::steady_clock::now();
  // Cancels only when polled on the calling thread, and only after 100 ms. A poll from another
  // thread changes nothing, so a step waiting there depends on the caller still polling.
  CancelToken token([&](CancelToken& t) {
    if (std::this_thread::get_id() == caller &&
        std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100))
      t.Cancel();
  });
  CancelScope scope(&token);
  auto waits = [&](StateView&) {
    // The 5 second bound ends the step even if no cancel arrives, so a broken stop fails the test
    // instead of hanging it.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      ThrowIfCancelled();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Map{};
  };
  CoreGraphBuilder g(Schema());
  g.AddNode("fork", Returns({}));
  g.AddNode("quick", Returns({}));
  g.AddNode("waits", waits);
  g.SetEntryPoint("fork");
  g.AddEdge("fork", "quick");
  g.AddEdge("fork", "waits");
  CoreBackend backend;
  EXPECT_THROW(g.Compile().Invoke(backend, Map{}, RunConfig{}), Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Runner, RunErrorsNameWhatWentWrong) {
  struct Case {
    const char* name;
    std::function<void(CoreGraphBuilder&)> build;
    const char* message_part;
  };
  const Case cases[] = {
      {"loop past the limit",
       [](CoreGraphBuilder& g) {
         g.AddNode("spin", Returns({}));
         g.SetEntryPoint("spin");
         // The step schedules itself forever; the default RunConfig has to end the run.
         g.AddEdge("spin", "spin");
       },
       "Recursion limit of 50"},
      {"outcome without mapping",
       [](CoreGraphBuilder& g) {
         g.AddNode("decide", Returns({}));
         g.SetEntryPoint("decide");
         g.AddConditionalEdges("decide", [](const StateView&) { return std::string("sideways"); },
                               CoreGraphBuilder::Mapping{{"up", kEnd}});
       },
       "after step 'decide' returned 'sideways'"},
      {"undeclared key",
       [](CoreGraphBuilder& g) {
         g.AddNode("w", Returns(Map{{"bogus", Value(1)}}));
         g.SetEntryPoint("w");
       },
       "step 'w' wrote 'bogus'"},
      {"append of a non-list",
       [](CoreGraphBuilder& g) {
         g.AddNode("w", Returns(Map{{"items", Value("x")}}));
         g.SetEntryPoint("w");
       },
       "'items'; that key appends"},
      {"two writers of one replace key",
       [](CoreGraphBuilder& g) {
         g.AddNode("fork", Returns({}));
         g.AddNode("p", Returns(Map{{"text", Value("p")}}));
         g.AddNode("q", Returns(Map{{"text", Value("q")}}));
         g.SetEntryPoint("fork");
         // Both writers follow fork directly, so they share a super-step and neither write counts
         // as the later one.
         g.AddEdge("fork", "p");
         g.AddEdge("fork", "q");
       },
       "two steps of one super-step wrote 'text'"},
  };
  for (const auto& c : cases) {
    CoreGraphBuilder g(Schema());
    c.build(g);
    CoreBackend backend;
    // Only part of the message is compared. ADD_FAILURE does not throw, so the remaining cases
    // still run.
    try {
      g.Compile().Invoke(backend, Map{}, RunConfig{});
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

TEST(Runner, CompileRejectsEdgesToUnknownSteps) {
  CoreGraphBuilder g(Schema());
  g.AddNode("a", Returns({}));
  // AddEdge takes a target that does not exist, since steps may be added in any order; Compile is
  // where the name is checked.
  g.AddEdge("a", "nowhere");
  g.SetEntryPoint("a");
  EXPECT_THROW(g.Compile(), ValueError);
  CoreGraphBuilder no_entry(Schema());
  no_entry.AddNode("a", Returns({}));
  EXPECT_THROW(no_entry.Compile(), ValueError);
  // A repeated step name, in contrast, is refused at once by AddNode.
  EXPECT_THROW(no_entry.AddNode("a", Returns({})), ValueError);
}

}  // namespace
}  // namespace orvane::graph
