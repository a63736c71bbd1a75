#include "analysis/sandbox/worker_pool.h"

#include <unistd.h>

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
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto& list = state_->idle[key];
    while (!list.empty()) {
      std::unique_ptr<AnalysisWorker> w = std::move(list.back());
      list.pop_back();
      if (w->alive()) return w;
    }
  }
  return AnalysisWorker::Spawn(options);
}

void WorkerPool::Release(std::unique_ptr<AnalysisWorker> worker) {
  if (!worker || !worker->alive()) return;
  std::unique_ptr<AnalysisWorker> surplus;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto& list = state_->idle[worker->key()];
    if (static_cast<int>(list.size()) >= kMaxIdlePerKey) surplus = std::move(worker);
    else list.push_back(std::move(worker));
  }
  // surplus is stopped here, outside the lock.
}

}  // namespace orvane::analysis::sandbox
