// The sandboxed code runner with a real worker interpreter.
#include "analysis/sandbox/code_runner.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <filesystem>
#include <vector>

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

// The processes directly below pid.
std::vector<int> ChildrenOf(int pid) {
  std::vector<int> kids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (int kid; in >> kid;) kids.push_back(kid);
  }
  return kids;
}

std::string ExecutableOf(int pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// The worker's interpreter below its wrapper (root: the process the core
// started), or -1 while there is none. With forked_ahead, only once that
// interpreter has forked a child to wait for a run, which it does just after
// its ready report.
int WorkerInterpreter(int root, bool forked_ahead = false) {
  std::error_code ec;
  std::string interpreter = std::filesystem::canonical(Options().interpreter, ec).string();
  std::vector<int> pending = {root};
  while (!pending.empty()) {
    int pid = pending.back();
    pending.pop_back();
    std::vector<int> kids = ChildrenOf(pid);
    if (ExecutableOf(pid) == interpreter) {
      bool forked = false;
      for (int kid : kids) forked = forked || ExecutableOf(kid) == interpreter;
      return forked || !forked_ahead ? pid : -1;
    }
    pending.insert(pending.end(), kids.begin(), kids.end());
  }
  return -1;
}

// Waits (at most a minute: start-up is slow on a loaded machine) until
// found() holds.
bool WaitFor(const std::function<bool()>& found) {
  for (int i = 0; i < 6000; ++i) {
    if (found()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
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
}

// Code may not signal its worker: the signal is refused, and the same
// worker, still alive, takes the next run.
// The next run's child is forked while a run is under way: it must not keep
// that run's report pipe (nor any other), in this run or the ones after.
TEST(SandboxRunner, ARunHoldsOnlyItsOwnReportPipe) {
  const std::string code =
      "import os, stat\npipes = 0\nfor name in os.listdir('/proc/self/fd'):\n"
      "  try:\n    pipes += stat.S_ISFIFO(os.fstat(int(name)).st_mode)\n"
      "  except OSError:\n    pass\nprint(pipes)";
  for (int run = 0; run < 3; ++run) {
    CodeOutcome out = RunCode(code);
    ASSERT_TRUE(out.success) << out.error;
    EXPECT_EQ(out.output, "1\n") << "run " << run;
  }
}

TEST(SandboxRunner, CodeCannotSignalItsWorker) {
  WorkerInfo info = ProbeWorker(Options());
  if (info.landlock_abi < 6 && info.isolation == Isolation::kNone)
    GTEST_SKIP() << "nothing scopes signals here";
  auto worker = AnalysisWorker::Spawn(Options());
  worker->WaitReady();
  RunEnd end = worker->Run(
      "import os, signal\ntry:\n  os.kill(os.getppid(), signal.SIGKILL)\n  print('sent')\n"
      "except PermissionError:\n  print('refused')",
      ".", {}, SmallLimits());
  EXPECT_FALSE(end.worker_failed);
  EXPECT_EQ(end.output, "refused\n");
  RunEnd next = worker->Run("print(1)", ".", {}, SmallLimits());
  EXPECT_TRUE(worker->alive());
  EXPECT_EQ(next.output, "1\n");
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

// A worker left idle past its limit, or one that died while idle, is
// replaced, and the next run gets a whole start-up allowance.
TEST(SandboxRunner, IdleWorkersAreReplaced) {
  WorkerOptions options = Options();
  options.python_path = "/nonexistent-path-for-the-idle-test";
  options.idle_seconds = 0.3;
  options.start_seconds = 30;
  auto worker = WorkerPool::Shared().Acquire(options);
  worker->WaitReady();
  int first = worker->pid();
  WorkerPool::Shared().Release(std::move(worker));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  CodeOutcome out = RunAnalysisCode(options, SmallLimits(), "print(1)", ".", {});
  EXPECT_EQ(out.output, "1\n") << out.error;
  worker = WorkerPool::Shared().Acquire(options);
  EXPECT_NE(worker->pid(), first);
  worker->WaitReady();
  kill(-worker->pid(), SIGKILL);
  kill(worker->pid(), SIGKILL);
  // Dead before it goes back: a fixed pause was sometimes too short on a
  // loaded machine, and the pool then rightly kept a worker still alive.
  ASSERT_TRUE(WaitFor([&] {
    std::ifstream stat("/proc/" + std::to_string(worker->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 4, ") Z ") == 0;
  }));
  WorkerPool::Shared().Release(std::move(worker));
  out = RunAnalysisCode(options, SmallLimits(), "print(2)", ".", {});
  EXPECT_EQ(out.output, "2\n") << out.error;
}

// The start-up allowance counts from the request: a worker that became
// ready long ago, and was then left alone past that allowance, still serves.
TEST(SandboxRunner, ReadinessIsAwaitedFromTheRequest) {
  WorkerOptions options = Options();
  options.start_seconds = 3;
  auto worker = AnalysisWorker::Spawn(options);
  // Ready (seen from outside: it has forked ahead) and then left alone for
  // longer than the allowance. Sleeping a fixed time instead failed on a
  // loaded machine, where start-up itself took longer than sleep and
  // allowance together.
  ASSERT_TRUE(WaitFor([&] { return WorkerInterpreter(worker->pid(), true) > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_NO_THROW(worker->WaitReady());
  EXPECT_EQ(worker->Run("print(5)", ".", {}, SmallLimits()).output, "5\n");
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

// Real listeners, TCP and Unix, that the host itself can reach: the code
// must be refused, not merely find nobody listening.
TEST(SandboxRunner, ListenersOfTheHostAreUnreachable) {
  WorkerInfo info = ProbeWorker(Options());
  if (!info.seccomp && info.isolation == Isolation::kNone) GTEST_SKIP() << "no socket filter here";
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(listen(tcp, 4), 0);
  socklen_t len = sizeof in;
  getsockname(tcp, reinterpret_cast<sockaddr*>(&in), &len);
  std::string unix_path =
      (std::filesystem::current_path() / ("orvane-test-" + std::to_string(getpid()) + ".sock")).string();
  int local = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::snprintf(un.sun_path, sizeof un.sun_path, "%s", unix_path.c_str());
  ASSERT_EQ(bind(local, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  ASSERT_EQ(listen(local, 4), 0);
  chmod(unix_path.c_str(), 0777);
  std::string try_connect =
      "import socket\ndef attempt(family, address):\n  try:\n    s = socket.socket(family)\n"
      "    s.settimeout(1)\n    s.connect(address)\n    return 'connected'\n"
      "  except OSError as e:\n    return type(e).__name__\n";
  const std::string code = try_connect + "print(attempt(socket.AF_INET, ('127.0.0.1', " +
                           std::to_string(ntohs(in.sin_port)) + ")))\n" +
                           "print(attempt(socket.AF_UNIX, '" + unix_path + "'))\n";
  CodeOutcome out = RunCode(code);
  close(tcp);
  close(local);
  unlink(unix_path.c_str());
  ASSERT_TRUE(out.success) << out.error;
  EXPECT_EQ(out.output, "PermissionError\nPermissionError\n");
}

// Each guard on its own: what analysis code tries, and what it must get.
TEST(SandboxRunner, EscapesFromTheRunFail) {
  WorkerInfo info = ProbeWorker(Options());
  if (!info.missing.empty()) GTEST_SKIP() << "guards missing here: " << info.missing.front();
  auto dir = std::filesystem::current_path() / ("orvane-escape-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "work" / "media");
  std::ofstream(dir / ".env") << "CHAT_35_API_KEY=sk-parent-folder\n";
  std::ofstream(dir / "work" / ".env") << "CHAT_35_API_KEY=sk-work-folder\n";
  std::filesystem::create_directories(dir / ".services");
  std::ofstream(dir / ".services" / "env") << "ORVANE_TEST_PG_PASSWORD=secret\n";
  struct Case {
    const char* what;
    std::string code;
    std::string output;
  };
  const std::string read = "def read(path):\n  try:\n    return open(path).read()\n"
                           "  except OSError as e:\n    return type(e).__name__\n";
  std::vector<Case> cases = {
      // Covered by an empty file, or (when the tree lives in the host's
      // /tmp, of which the run sees only its own folders) not there at all.
      {"settings files here and above",
       read + "above = read('../.env')\nprint(repr(read('.env')), above in ('', 'FileNotFoundError'))",
       "'' True\n"},
      {"service files above", read + "print(read('../.services/env'))", "FileNotFoundError\n"},
      {"new namespaces",
       "import ctypes\nlibc = ctypes.CDLL(None, use_errno=True)\n"
       "print(libc.unshare(0x10000000 | 0x40000000), ctypes.get_errno())",
       "-1 1\n"},
  };
  if (geteuid() == 0)
    cases.push_back({"root's files", read + "import os\nprint(os.getuid() != 0, read('/etc/shadow'))",
                     "True PermissionError\n"});
  for (const Case& c : cases) {
    CodeOutcome out = RunAnalysisCode(Options(), SmallLimits(), c.code, (dir / "work").string(),
                                      {(dir / "work" / "media").string()});
    EXPECT_TRUE(out.success) << c.what << ": " << out.error;
    EXPECT_EQ(out.output, c.output) << c.what;
  }
  std::filesystem::remove_all(dir);
}

// Limits hold for the run as a whole, not per process.
TEST(SandboxRunner, LimitsCountTheWholeRun) {
  WorkerInfo info = ProbeWorker(Options());
  if (!info.missing.empty()) GTEST_SKIP() << "guards missing here: " << info.missing.front();
  RunLimits limits = SmallLimits();
  limits.wall_seconds = 20;
  limits.process_limit = 20;
  CodeOutcome forks = RunCode(
      "import os, time\nn = 0\nfor i in range(3000):\n  try:\n    pid = os.fork()\n"
      "  except OSError:\n    break\n  if pid == 0:\n    time.sleep(30)\n    os._exit(0)\n"
      "  n += 1\nprint(n < 20)",
      limits);
  EXPECT_EQ(forks.output, "True\n") << forks.error;

  limits = SmallLimits();
  limits.wall_seconds = 30;
  limits.memory_bytes = std::int64_t{1} << 30;
  // Five children of 400 MB each: together over the run's 1 GiB.
  CodeOutcome memory = RunCode(
      "import os, time\npids = []\nfor i in range(5):\n  pid = os.fork()\n  if pid == 0:\n"
      "    try:\n      b = b'x' * (400 << 20)\n      time.sleep(2)\n    except MemoryError:\n"
      "      os._exit(3)\n    os._exit(0)\n  pids.append(pid)\n"
      "ok = sum(1 for p in pids if os.waitpid(p, 0)[1] == 0)\nprint(ok <= 2)",
      limits);
  EXPECT_EQ(memory.output, "True\n") << memory.error;
}

// A process the code detached (new session, double fork) ends with the run.
TEST(SandboxRunner, NothingOfARunOutlivesIt) {
  WorkerInfo info = ProbeWorker(Options());
  if (!info.missing.empty()) GTEST_SKIP() << "guards missing here: " << info.missing.front();
  auto dir = std::filesystem::current_path() / ("orvane-outlive-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string beat = (dir / "beat").string();
  CodeOutcome out = RunAnalysisCode(
      Options(), SmallLimits(),
      "import os, time\nif os.fork() == 0:\n  os.setsid()\n  if os.fork() == 0:\n"
      "    while True:\n      open('" + beat + "', 'a').write('.')\n      time.sleep(0.02)\n"
      "  os._exit(0)\ntime.sleep(0.3)\nprint('left')",
      dir.string(), {dir.string()});
  ASSERT_TRUE(out.success) << out.error;
  auto size = [&] { return std::filesystem::exists(beat) ? std::filesystem::file_size(beat) : 0; };
  EXPECT_GT(size(), 0u);  // the detached process did run
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto after_run = size();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(size(), after_run);
  std::filesystem::remove_all(dir);
}

TEST(SandboxRunner, EveryIsolationLevelRunsCode) {
  for (const char* level : {"none", "unshare", "bwrap"}) {
    CodeOutcome out = RunCode("print(6 * 7)", SmallLimits(), Options(level));
    EXPECT_TRUE(out.success) << level << ": " << out.error;
    EXPECT_EQ(out.output, "42\n") << level;
  }
}

// Only the save folder takes writes: the working directory (where the host
// keeps modules it may import later) and everything else refuse them.
TEST(SandboxRunner, OnlyTheSaveFolderIsWritable) {
  WorkerInfo info = ProbeWorker(Options());
  if (info.landlock_abi == 0 && info.isolation != Isolation::kBubblewrap)
    GTEST_SKIP() << "neither Landlock nor a read-only view here";
  auto dir = std::filesystem::temp_directory_path() / ("orvane-sbx-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "work" / "media");
  std::filesystem::create_directories(dir / "elsewhere");
  auto write = [](const std::filesystem::path& p) {
    return "open('" + p.string() + "', 'w').write('x')\n";
  };
  std::string save = (dir / "work" / "media").string();
  CodeOutcome ok = RunAnalysisCode(Options(), SmallLimits(), write("media/ok.txt"),
                                   (dir / "work").string(), {save});
  EXPECT_TRUE(ok.success) << ok.error;
  EXPECT_TRUE(std::filesystem::exists(dir / "work" / "media" / "ok.txt"));
  for (const auto& target : {std::filesystem::path("helper.py"), dir / "elsewhere" / "no.txt"}) {
    CodeOutcome out = RunAnalysisCode(Options(), SmallLimits(), write(target),
                                      (dir / "work").string(), {save});
    EXPECT_FALSE(out.success) << target;
    // Refused, or not even visible (a private /tmp).
    EXPECT_TRUE(out.error.rfind("PermissionError: ", 0) == 0 ||
                out.error.rfind("OSError: [Errno 30]", 0) == 0 ||
                out.error.rfind("FileNotFoundError: ", 0) == 0)
        << out.error;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "work" / "helper.py"));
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
