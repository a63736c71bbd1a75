// The sandboxed code runner with a real worker interpreter.
#include "analysis/sandbox/code_runner.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "analysis/sandbox/worker_pool.h"
#include "flow/pandas_executor.h"
#include "graph/state_view.h"

namespace orvane::analysis::sandbox {
namespace {

WorkerOptions Options(const char* isolation = "auto") {
  WorkerOptions options;
  const char* python = getenv("ORVANE_PYTHON");
  options.interpreter = python && *python ? python : ORVANE_TEST_PYTHON;
  const char* source = getenv("ORVANE_SOURCE_DIR");
  options.script = std::string(source ? source : ".") + "/python/orvaneai/query_flow/analysis_worker.py";
  options.isolation = isolation;
  return options;
}

RunLimits SmallLimits() {
  RunLimits limits;
  limits.wall_seconds = 2;
  limits.output_bytes = 1000;
  return limits;
}

CodeOutcome RunCode(const std::string& code, const RunLimits& limits = SmallLimits(),
                const WorkerOptions& options = Options()) {
  std::string cwd = std::filesystem::current_path().string();
  return RunAnalysisCode(options, limits, code, cwd, {});
}

TEST(SandboxRunner, OutcomesOfCode) {
  struct Case {
    const char* code;
    bool success;
    const char* text;  // output on success, error text on failure
  };
  const Case cases[] = {
      {"print('a')\nprint(datetime.date(2024, 1, 2))", true, "a\n2024-01-02\n"},
      {"x = 1", true, ""},
      {"print('lost')\n1/0", false, "ZeroDivisionError: division by zero"},
      {"undefined_name", false, "NameError: name 'undefined_name' is not defined"},
      {"def f(:\n  pass", false, "SyntaxError: invalid syntax (<unknown>, line 1)"},
      {"raise SystemExit(3)", false, "SystemExit: 3"},
      {"import os\nos._exit(4)", false, "SystemExit: the code ended its process with exit status 4"},
      {"print('x' * 5000)", false,
       "OverflowError: the code printed more than the output limit of 1000 bytes"},
      {"while True:\n  pass", false,
       "TimeoutError: the code ran longer than the time limit of 2 seconds"},
  };
  for (const Case& c : cases) {
    CodeOutcome out = RunCode(c.code);
    EXPECT_EQ(out.success, c.success) << c.code;
    EXPECT_EQ(c.success ? out.output : out.error, c.text) << c.code;
  }
}

TEST(SandboxRunner, CpuAndMemoryLimitsEndTheRun) {
  RunLimits limits = SmallLimits();
  limits.wall_seconds = 20;
  limits.cpu_seconds = 1;
  CodeOutcome cpu = RunCode("while True:\n  pass", limits);
  EXPECT_FALSE(cpu.success);
  EXPECT_EQ(cpu.error, "TimeoutError: the code used more than its CPU time limit of 1 seconds");

  limits = SmallLimits();
  limits.memory_bytes = std::int64_t{1} << 30;
  CodeOutcome memory = RunCode("b = bytearray(2 << 30)", limits);
  EXPECT_FALSE(memory.success);
  EXPECT_EQ(memory.error, "MemoryError: the code went over its memory limit");
}

TEST(SandboxRunner, NothingCarriesOverFromRunToRun) {
  EXPECT_TRUE(RunCode("def helper():\n  return 1\nimport json\nvalue = 5").success);
  EXPECT_EQ(RunCode("helper()").error, "NameError: name 'helper' is not defined");
  EXPECT_EQ(RunCode("json").error, "NameError: name 'json' is not defined");
  // Code may not signal the worker (where the kernel scopes signals) ...
  EXPECT_FALSE(RunCode("import os, signal\nos.kill(os.getppid(), signal.SIGKILL)").success);
  EXPECT_TRUE(RunCode("print(1)").success);
}

TEST(SandboxRunner, AWorkerThatDiesFailsTheRunAndIsReplaced) {
  auto worker = AnalysisWorker::Spawn(Options());
  worker->WaitReady();
  kill(-worker->pid(), SIGKILL);
  RunEnd end = worker->Run("print(1)", ".", {"."}, SmallLimits());
  EXPECT_TRUE(end.worker_failed);
  EXPECT_FALSE(worker->alive());
  EXPECT_EQ(DescribeAbnormalEnd(end, SmallLimits()),
            "ChildProcessError: the process running the code stopped unexpectedly");
  // The pool drops a dead worker and starts another.
  WorkerPool::Shared().Release(std::move(worker));
  CodeOutcome after = RunCode("print(2)");
  EXPECT_TRUE(after.success) << after.error;
  EXPECT_EQ(after.output, "2\n");
}

TEST(SandboxRunner, HostEnvironmentStaysOutside) {
  setenv("ORVANE_TEST_FAKE_KEY", "sk-not-for-code", 1);
  // A worker started after the key was set still does not see it.
  WorkerOptions options = Options();
  options.python_path = "/nonexistent-path-for-a-fresh-worker";
  CodeOutcome out = RunCode("import os\nprint(os.environ.get('ORVANE_TEST_FAKE_KEY'))\n"
                        "print(sorted(k for k in os.environ if 'KEY' in k))",
                        SmallLimits(), options);
  unsetenv("ORVANE_TEST_FAKE_KEY");
  ASSERT_TRUE(out.success) << out.error;
  EXPECT_EQ(out.output, "None\n[]\n");
}

TEST(SandboxRunner, NetworkSocketsAreRefusedWhereTheKernelAllows) {
  WorkerInfo info = ProbeWorker(Options());
  if (!info.seccomp && info.isolation == Isolation::kNone) GTEST_SKIP() << "no socket filter here";
  CodeOutcome out = RunCode(
      "import socket\ntry:\n  s = socket.create_connection(('127.0.0.1', 9), timeout=1)\n"
      "  print('connected')\nexcept OSError as e:\n  print('refused')");
  ASSERT_TRUE(out.success) << out.error;
  EXPECT_EQ(out.output, "refused\n");
}

TEST(SandboxRunner, EveryIsolationLevelRunsCode) {
  for (const char* level : {"none", "unshare", "bwrap"}) {
    CodeOutcome out = RunCode("print(6 * 7)", SmallLimits(), Options(level));
    EXPECT_TRUE(out.success) << level << ": " << out.error;
    EXPECT_EQ(out.output, "42\n") << level;
  }
}

TEST(SandboxRunner, WritesOutsideTheWritableTreesAreRefusedUnderLandlock) {
  WorkerInfo info = ProbeWorker(Options());
  if (info.landlock_abi == 0) GTEST_SKIP() << "no Landlock here";
  auto dir = std::filesystem::temp_directory_path() / ("orvane-sbx-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "work");
  std::filesystem::create_directories(dir / "elsewhere");
  std::string code = "open('" + (dir / "work" / "ok.txt").string() + "', 'w').write('x')\n" +
                     "open('" + (dir / "elsewhere" / "no.txt").string() + "', 'w').write('x')";
  CodeOutcome out = RunAnalysisCode(Options(), SmallLimits(), code, (dir / "work").string(), {});
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.error.rfind("PermissionError: ", 0), 0u) << out.error;
  EXPECT_TRUE(std::filesystem::exists(dir / "work" / "ok.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / "no.txt"));
  std::filesystem::remove_all(dir);
}

TEST(SandboxRunner, BadSettingsAreClearErrors) {
  RunLimits limits;
  limits.wall_seconds = -1;
  EXPECT_THROW(RunCode("pass", limits), ValueError);
  EXPECT_THROW(RunCode("pass", SmallLimits(), Options("chroot")), ValueError);
  WorkerOptions missing = Options();
  missing.interpreter = "/nonexistent/python";
  EXPECT_THROW(RunCode("pass", SmallLimits(), missing), Error);
}

TEST(PandasExecutorStep, WritesThePartialStateOfEachOutcome) {
  auto config = std::make_shared<flow::PandasExecutorConfig>();
  config->worker = Options();
  config->limits = SmallLimits();
  graph::StepFn step = flow::MakePandasExecutorStep(config);
  struct Case {
    Map state;
    Map partial;
  };
  const Case cases[] = {
      {Map{{"pandas_code", "print('hi')"}},
       Map{{"python_executed_output", "hi\n"}, {"python_execution_success", true}}},
      {Map{{"pandas_code", "x ="}},
       Map{{"python_execution_success", false},
           {"python_error_message", "SyntaxError: invalid syntax (<unknown>, line 1)"}}},
      {Map{}, Map{{"python_execution_success", false},
                  {"python_error_message", "KeyError: 'pandas_code'"}}},
  };
  for (const Case& c : cases) {
    Map values = c.state;
    graph::MapStateView view(&values, nullptr);
    EXPECT_EQ(step(view), c.partial);
  }
}

}  // namespace
}  // namespace orvane::analysis::sandbox
