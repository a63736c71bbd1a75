#include "analysis/sandbox/code_runner.h"

#include <signal.h>
#include <string.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "analysis/sandbox/worker_pool.h"
#include "common/console.h"

namespace orvane::analysis::sandbox {
namespace {

std::string Seconds(double s) {
  std::ostringstream out;
  if (s == std::floor(s) && s < 1e15) out << static_cast<long long>(s);
  else out << s;
  return out.str();
}

std::string SignalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : std::to_string(sig);
}

// Hands the worker back to the pool however the run ends.
struct Lease {
  std::unique_ptr<AnalysisWorker> worker;
  ~Lease() { WorkerPool::Shared().Release(std::move(worker)); }
};

// The first run in a process says which guards this machine lacks.
void ReportGuardsOnce(const WorkerInfo& info) {
  static std::once_flag once;
  std::call_once(once, [&] {
    std::string text = std::string("analysis runs are isolated by ") + IsolationName(info.isolation);
    if (info.missing.empty()) {
      Log("orvaneai.analysis", LogLevel::kInfo, text + "; every guard is in place");
      return;
    }
    text += "; missing guards:";
    for (std::size_t i = 0; i < info.missing.size(); ++i)
      text += (i ? "; " : " ") + info.missing[i];
    Log("orvaneai.analysis", LogLevel::kWarning, text);
  });
}

}  // namespace

std::string DescribeAbnormalEnd(const RunEnd& end, const RunLimits& limits) {
  if (end.timed_out)
    return "TimeoutError: the code ran longer than the time limit of " +
           Seconds(limits.wall_seconds) + " seconds";
  if (end.output_overflow)
    return "OverflowError: the code printed more than the output limit of " +
           std::to_string(limits.output_bytes) + " bytes";
  if (end.worker_failed)
    return "ChildProcessError: the process running the code stopped unexpectedly";
  if (end.garbled) return "ChildProcessError: the code's process gave an unreadable report";
  if (end.exited)
    return "SystemExit: the code ended its process with exit status " +
           std::to_string(end.exit_code);
  if (end.signal == SIGXCPU)
    return "TimeoutError: the code used more than its CPU time limit of " +
           std::to_string(limits.cpu_seconds) + " seconds";
  std::string text = "ChildProcessError: the code's process was ended by signal " +
                     std::to_string(end.signal) + " (" + SignalName(end.signal) + ")";
  if (end.signal == SIGKILL || end.signal == SIGSEGV || end.signal == SIGABRT)
    text += "; it may have run out of memory (limit " + std::to_string(limits.memory_bytes) +
            " bytes)";
  return text;
}

CodeOutcome RunAnalysisCode(const WorkerOptions& options, const RunLimits& limits,
                            const std::string& code, const std::string& cwd,
                            const std::vector<std::string>& writable) {
  ValidateLimits(limits);
  Lease lease{WorkerPool::Shared().Acquire(options)};
  const WorkerInfo& info = lease.worker->WaitReady();  // throws when no worker can start
  ReportGuardsOnce(info);
  // The code may write only its save folders (and a private temporary
  // folder the worker adds): not the working directory, where the host
  // keeps its own files. A save folder that does not exist yet is made
  // here, since the code sees the host's tree read-only.
  std::vector<std::string> paths;
  for (const std::string& path : writable) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    paths.push_back(path);
  }
  RunEnd end = lease.worker->Run(code, cwd, paths, limits);
  if (end.ok && *end.ok && limits.output_bytes > 0 &&
      end.output.size() > static_cast<std::size_t>(limits.output_bytes))
    end.output_overflow = true;
  CodeOutcome outcome;
  if (!end.timed_out && !end.output_overflow && end.ok) {
    outcome.success = *end.ok;
    if (outcome.success) outcome.output = std::move(end.output);
    else outcome.error = std::move(end.error);
    return outcome;
  }
  outcome.error = DescribeAbnormalEnd(end, limits);
  return outcome;
}

WorkerInfo ProbeWorker(const WorkerOptions& options) {
  Lease lease{WorkerPool::Shared().Acquire(options)};
  return lease.worker->WaitReady();
}

}  // namespace orvane::analysis::sandbox
