// One way to stop a wait: a cancel token.
//
// A token is a flag that anyone may set (Cancel) and every wait tests
// (CancelRequested / ThrowIfCancelled) about every kCancelPollMillis. It may
// carry a poll hook, asked on each test, that decides from outside whether
// to cancel; the Python binding's hook runs the host's pending signal
// handlers, so Ctrl-C sets the token.
//
// Waits do not take a token as a parameter: a CancelScope installs one on
// the current thread, and code that starts threads for the same job (the
// graph runner's step threads) installs the starter's token on them. With no
// token installed nothing is ever cancelled.
//
// Every wait in the core answers to the current token: HTTP transfers and
// the pauses between retries, database statements (the engine is asked to
// cancel), child processes and the analysis worker's replies, and the graph
// runner's wait for step threads.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>

#include "common/errors.h"

namespace orvane {

// How often a waiting thread tests the current token.
constexpr int kCancelPollMillis = 100;

class CancelToken {
 public:
  // Asked by IsCancelled on whichever thread tests the token; it calls
  // Cancel on the token to stop the job. It must be thread-safe and cheap
  // on threads where it has nothing to do.
  using Poll = std::function<void(CancelToken&)>;

  explicit CancelToken(Poll poll = nullptr) : poll_(std::move(poll)) {}
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Asks every wait under this token to stop. The first cause given is kept
  // and travels in the Cancelled exceptions thrown for it. Thread-safe.
  void Cancel(std::exception_ptr cause = nullptr);

  // Runs the poll hook (unless already cancelled), then tells whether the
  // token is cancelled. Thread-safe.
  bool IsCancelled();

  // Whether Cancel has run, without asking the poll hook. Thread-safe.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Throws Cancelled (carrying the cause) when IsCancelled().
  void ThrowIfCancelled();

  // The first cause given to Cancel; empty when none was.
  std::exception_ptr cause() const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  std::exception_ptr cause_;
  Poll poll_;
};

// The token installed on this thread, or nullptr.
CancelToken* CurrentCancelToken();

// Installs `token` (nullptr: none) on the current thread for the scope's
// life and restores the previous one after. The token must outlive the
// scope and every thread that installed it.
class CancelScope {
 public:
  explicit CancelScope(CancelToken* token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelToken* previous_;
};

// Whether the current thread's token asks to stop; false with none.
bool CancelRequested();

// Throws Cancelled when CancelRequested().
void ThrowIfCancelled();

// Throws Cancelled with the current token's cause (for a wait that has
// already seen the request and cleaned up).
[[noreturn]] void ThrowCancelled();

}  // namespace orvane
