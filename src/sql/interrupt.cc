/*
 * Keeps one process-wide stop check that threads may swap and poll concurrently.
 */
#include "sql/interrupt.h"

#include <atomic>

namespace orvane::sql {
namespace {
std::atomic<InterruptCheck> g_check{nullptr};
}  // namespace

void SetInterruptCheck(InterruptCheck check) { g_check.store(check); }

bool InterruptRequested() {
  // Loaded once, so a concurrent removal cannot null the pointer between test and call.
  InterruptCheck check = g_check.load();
  return check && check();
}

}  // namespace orvane::sql
