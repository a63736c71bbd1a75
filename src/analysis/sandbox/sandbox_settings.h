// The named limits of one analysis-code run and how the worker that runs
// such code is started.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::analysis::sandbox {

// Limits of one run. A limit of 0 turns that limit off (never the default).
struct RunLimits {
  // Wall-clock time of the run; the parent ends the run when it passes.
  double wall_seconds = 60.0;
  // CPU time of the run's process (RLIMIT_CPU).
  std::int64_t cpu_seconds = 60;
  // Address space of the run's process (RLIMIT_AS).
  std::int64_t memory_bytes = std::int64_t{4} << 30;
  // What the code may print, counted in UTF-8 bytes.
  std::int64_t output_bytes = std::int64_t{1} << 20;
  // Largest file the code may write (RLIMIT_FSIZE).
  std::int64_t file_size_bytes = std::int64_t{1} << 30;
  // Processes the run may have at once, all of them counted (the run's
  // cgroup; without one, RLIMIT_NPROC of the run's user).
  std::int64_t process_limit = 256;
};

// Throws ValueError naming the setting when a limit is negative or not a
// finite number.
void ValidateLimits(const RunLimits& limits);

// The wrappers a worker can run under, strongest first.
enum class Isolation {
  kBubblewrap,  // new user, network, pid, ipc and uts namespaces; private /proc and /dev
  kUnshare,     // new user and network namespaces (and pid with a private /proc if allowed)
  kNone,        // the worker runs as a plain child process
};

// "bwrap", "unshare" or "none".
const char* IsolationName(Isolation level);

struct WorkerOptions {
  // The interpreter to start (the host's own, so the same packages import).
  std::string interpreter;
  // The worker script shipped with the package.
  std::string script;
  // Extra module search path for the worker (PYTHONPATH), may be empty.
  std::string python_path;
  // The strongest wrapper to use: "auto" takes the strongest the start-up
  // probe finds; "bwrap", "unshare" or "none" cap it at that level.
  std::string isolation = "auto";
  // Time the worker may take to start and warm up before it counts as failed.
  double start_seconds = 60.0;
  // Grace the worker has to report a run ended after it was told to end it.
  double kill_grace_seconds = 5.0;
  // A worker left idle in the pool longer than this is stopped and a fresh
  // one takes its place (0: kept however long it idles).
  double idle_seconds = 3600.0;
  // Idle workers the shared pool keeps for these options: as many questions
  // as may run analysis code at once find a warm worker. Each idle worker
  // holds an interpreter with the analysis libraries loaded.
  int max_idle_workers = 8;

  // Identity of the worker these options start (workers are shared by key).
  std::string Key() const;
};

}  // namespace orvane::analysis::sandbox
