/*
 * Keeps a per-thread pointer to the current cancel token, which the free functions consult, and
 * implements setting, polling and reporting on the tokens themselves.
 */
#include "common/cancel.h"

namespace orvane {
namespace {
thread_local CancelToken* tls_token = nullptr;
}  // namespace

void CancelToken::Cancel(std::exception_ptr cause) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored before the flag is set, so a thread that sees the flag finds this cause recorded. A
    // call without a cause leaves room for a later one.
    if (!cause_ && cause) cause_ = std::move(cause);
  }
  cancelled_.store(true, std::memory_order_release);
}

bool CancelToken::IsCancelled() {
  if (cancelled_.load(std::memory_order_acquire)) return true;
  // Polled without holding mu_, because the hook may call Cancel, which locks it.
  if (poll_) poll_(*this);
  return cancelled_.load(std::memory_order_acquire);
}

void CancelToken::ThrowIfCancelled() {
  if (IsCancelled()) throw Cancelled(cause());
}

std::exception_ptr CancelToken::cause() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cause_;
}

CancelToken* CurrentCancelToken() { return tls_token; }

CancelScope::CancelScope(CancelToken* token) : previous_(tls_token) { tls_token = token; }

CancelScope::~CancelScope() { tls_token = previous_; }

bool CancelRequested() { return tls_token && tls_token->IsCancelled(); }

void ThrowIfCancelled() {
  if (tls_token) tls_token->ThrowIfCancelled();
}

void ThrowCancelled() { throw Cancelled(tls_token ? tls_token->cause() : nullptr); }

}  // namespace orvane
