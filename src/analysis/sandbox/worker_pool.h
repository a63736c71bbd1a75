// The process-wide set of warm workers. A run takes an idle worker (or
// starts one), and gives it back afterwards; a worker that died is dropped,
// so the next run starts a new one.
#pragma once

#include <memory>

#include "analysis/sandbox/analysis_worker.h"

namespace orvane::analysis::sandbox {

class WorkerPool {
 public:
  // The process's pool. At exit it stops its idle workers and removes their
  // directories (only in the process that started them, not in a fork).
  static WorkerPool& Shared();
  ~WorkerPool();

  // Starts a worker for these options in the background unless one is
  // already idle. Throws Error when the process cannot be started.
  void Prewarm(const WorkerOptions& options);
  // An idle worker for these options, or a newly started one (not yet
  // known to be ready: call WaitReady). Thread-safe.
  std::unique_ptr<AnalysisWorker> Acquire(const WorkerOptions& options);
  // Gives a worker back; a dead one is discarded, and so is one beyond the
  // idle workers its options keep (WorkerOptions::max_idle_workers). Thread-safe.
  void Release(std::unique_ptr<AnalysisWorker> worker);

 private:
  struct State;
  WorkerPool();
  State* state_;
};

}  // namespace orvane::analysis::sandbox
