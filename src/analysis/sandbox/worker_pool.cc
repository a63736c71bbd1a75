#include "analysis/sandbox/worker_pool.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace orvane::analysis::sandbox {

struct WorkerPool::State {
  pid_t owner = getpid();
  std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<AnalysisWorker>>> idle;
};

WorkerPool::WorkerPool() : state_(new State) {}

WorkerPool::~WorkerPool() {
  // A forked copy of the host must not stop the workers of its parent.
  if (state_->owner == getpid()) delete state_;
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool pool;
  return pool;
}

void WorkerPool::Prewarm(const WorkerOptions& options) {
  std::string key = options.Key();
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto it = state_->idle.find(key);
    if (it != state_->idle.end() && !it->second.empty()) return;
  }
  Release(AnalysisWorker::Spawn(options));
}

std::unique_ptr<AnalysisWorker> WorkerPool::Acquire(const WorkerOptions& options) {
  std::string key = options.Key();
  std::vector<std::unique_ptr<AnalysisWorker>> stale;  // stopped outside the lock
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto& list = state_->idle[key];
    auto now = std::chrono::steady_clock::now();
    while (!list.empty()) {
      std::unique_ptr<AnalysisWorker> w = std::move(list.back());
      list.pop_back();
      // A worker that died while idle (killed, out of memory) or idled
      // past the limit is replaced rather than handed out.
      bool too_old = options.idle_seconds > 0 &&
                     now - w->idle_since > std::chrono::duration<double>(options.idle_seconds);
      if (!too_old && w->StillUsable()) return w;
      stale.push_back(std::move(w));
    }
  }
  return AnalysisWorker::Spawn(options);
}

void WorkerPool::Release(std::unique_ptr<AnalysisWorker> worker) {
  if (!worker || !worker->alive()) return;
  std::unique_ptr<AnalysisWorker> surplus;
  worker->idle_since = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto& list = state_->idle[worker->key()];
    if (static_cast<int>(list.size()) >= worker->options().max_idle_workers)
      surplus = std::move(worker);
    else list.push_back(std::move(worker));
  }
  // surplus is stopped here, outside the lock.
}

}  // namespace orvane::analysis::sandbox
