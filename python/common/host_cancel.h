// Blocking core calls from Python: without the GIL and stoppable by Ctrl-C.
//
// A HostCancelScope installs a cancel token (common/cancel.h) on the calling
// thread whose poll hook, when it runs on Python's main thread, takes the
// GIL and runs the pending signal handlers. A handler's exception (Ctrl-C's
// KeyboardInterrupt) cancels the token and is kept as its cause; every wait
// under the token, on this thread or on the step threads of a graph run,
// then ends with orvane::Cancelled, and the exception translator raises the
// kept exception (KeyboardInterrupt when there is none) in the host.
//
// Use WithoutGil(f) in a binding body, or nb::call_guard<HostWait>() on a
// def. A scope inside another (a core call that calls back into Python that
// makes another core call) joins the outer token.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

#include "common/cancel.h"

namespace orvane::py {

namespace nb = nanobind;

// Whether the interpreter can still run code (not finalizing). Call with or
// without the GIL.
bool PythonAlive();

// Construct and destroy with the GIL held.
class HostCancelScope {
 public:
  HostCancelScope();
  // A token cancelled while the call still returned normally (a sink saw
  // Ctrl-C after the last wait) re-arms Ctrl-C, so Python raises it next.
  ~HostCancelScope();
  HostCancelScope(const HostCancelScope&) = delete;
  HostCancelScope& operator=(const HostCancelScope&) = delete;

 private:
  int exceptions_ = 0;
  std::optional<CancelToken> token_;
  std::optional<CancelScope> scope_;
};

// Call guard for bindings of blocking calls: the token first, then the GIL
// released; on the way out the GIL is taken back before the token goes.
struct __attribute__((visibility("hidden"))) HostWait {
  HostCancelScope cancel;
  nb::gil_scoped_release release;
};

// Sets the Python error for a Cancelled that reached the binding layer: the
// kept cause when there is one, else KeyboardInterrupt. GIL held.
void SetCancelledError(const Cancelled& e);

// Runs f without the GIL under the host's cancel token (call with the GIL).
template <class F>
auto WithoutGil(F&& f) -> decltype(f()) {
  HostWait wait;
  return f();
}

}  // namespace orvane::py
