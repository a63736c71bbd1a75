// One warm analysis worker: a fresh interpreter started from the given path
// (never a fork of the host) with a minimal environment, under the wrapper
// the probe chose. It forks one confined child per run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "analysis/sandbox/frame_channel.h"
#include "analysis/sandbox/isolation_probe.h"
#include "analysis/sandbox/sandbox_settings.h"

namespace orvane::analysis::sandbox {

// What the worker reported when it became ready.
struct WorkerInfo {
  Isolation isolation = Isolation::kNone;
  bool seccomp = false;  // the child can install the socket filter
  int landlock_abi = 0;  // 0: no Landlock rule set
  std::vector<std::string> modules;  // analysis libraries it preloaded
  // The guards each run lacks on this machine, in words (empty: all held).
  std::vector<std::string> missing;
};

// How one run ended, as seen from outside the code.
struct RunEnd {
  bool timed_out = false;      // the wall-clock limit passed; the run was ended
  bool worker_failed = false;  // the worker broke off; it is dead now
  bool exited = false;         // the child exited (exit_code) or was signalled
  int exit_code = 0;
  int signal = 0;
  // The child's own report, when it made one: ok, output or error, and
  // whether the output went over the cap.
  std::optional<bool> ok;
  std::string output;
  std::string error;
  bool output_overflow = false;
  bool garbled = false;  // the report was not in the expected form
};

// While a run or a start-up is awaited, the waiting thread's cancel token
// (common/cancel.h) is tested about every 100 ms; when it asks to stop, the
// run is ended and the worker dropped before Cancelled goes on.

class AnalysisWorker {
 public:
  // Starts the worker process and returns at once; the warm-up finishes in
  // the background. Throws Error when the process cannot be started.
  static std::unique_ptr<AnalysisWorker> Spawn(const WorkerOptions& options);
  ~AnalysisWorker();  // closes the pipes; the worker then exits on its own

  AnalysisWorker(const AnalysisWorker&) = delete;
  AnalysisWorker& operator=(const AnalysisWorker&) = delete;

  // Waits for the worker's ready report (at most options.start_seconds,
  // counted from this call).
  // Throws Error with the worker's last log lines when it did not start.
  const WorkerInfo& WaitReady();

  // Runs code in a fresh child. cwd is the child's working directory;
  // writable lists the trees the code may write (cwd among them). Blocks
  // until the child ends or the wall limit passes; never throws for what
  // the code does. After worker_failed the worker is unusable.
  RunEnd Run(const std::string& code, const std::string& cwd,
             const std::vector<std::string>& writable, const RunLimits& limits);

  bool alive() const { return alive_; }
  // False when the worker has died or broke its silence while idle; such a
  // worker is killed and must be replaced.
  bool StillUsable();
  // When the pool last received it back (idle since).
  std::chrono::steady_clock::time_point idle_since;
  // The process the core started (the wrapper's, when there is one).
  int pid() const { return pid_; }
  const std::string& key() const { return key_; }
  const WorkerOptions& options() const { return options_; }

 private:
  AnalysisWorker() = default;
  void Kill();
  std::string LogTail() const;
  // Fills *end from the worker's "ended" report; throws nlohmann's
  // exceptions on fields of the wrong type.
  static void ReadReport(const nlohmann::json& report, RunEnd* end);

  std::string key_;
  WorkerOptions options_;
  WrapperPlan plan_;
  int pid_ = -1;
  int to_worker_ = -1;
  int from_worker_ = -1;
  std::unique_ptr<FrameReader> reader_;
  std::string home_;  // the worker's private HOME and TMPDIR
  int home_lock_ = -1;  // held while home_ is in use (see worker_home.h)
  bool ready_ = false;
  bool alive_ = true;
  WorkerInfo info_;
};

}  // namespace orvane::analysis::sandbox
