#include "common/host_cancel.h"

#include <chrono>
#include <exception>

namespace orvane::py {
namespace {

unsigned long MainThreadIdent() {
  // Computed once with the GIL held (the first scope is built with it).
  static const unsigned long ident =
      nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
  return ident;
}

// Python runs signal handlers on its main thread only; elsewhere the hook
// has nothing to do and costs one comparison.
void PollHostSignals(CancelToken& token) {
  static const unsigned long main_ident = MainThreadIdent();
  if (PyThread_get_thread_ident() != main_ident || !PythonAlive()) return;
  // Some waits ask many times a second (a transfer's progress); taking the
  // GIL that often would slow the host's other threads for nothing.
  static std::chrono::steady_clock::time_point next{};  // main thread only
  auto now = std::chrono::steady_clock::now();
  if (now < next) return;
  next = now + std::chrono::milliseconds(kCancelPollMillis / 2);
  nb::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() == 0) return;
  token.Cancel(std::make_exception_ptr(nb::python_error()));
}

}  // namespace

bool PythonAlive() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

HostCancelScope::HostCancelScope() {
  if (CurrentCancelToken()) return;
  MainThreadIdent();
  exceptions_ = std::uncaught_exceptions();
  token_.emplace(&PollHostSignals);
  scope_.emplace(&*token_);
}

HostCancelScope::~HostCancelScope() {
  if (!token_) return;
  scope_.reset();
  // An exception on its way out is translated (Cancelled included); only a
  // normal return can lose the request.
  if (std::uncaught_exceptions() > exceptions_) return;
  if (!token_->cancelled() || !PythonAlive()) return;
  // Only Ctrl-C can be re-armed; another stop request (SystemExit from a
  // sink) is reported rather than turned into a different exception.
  if (std::exception_ptr cause = token_->cause()) {
    try {
      std::rethrow_exception(cause);
    } catch (const nb::python_error& e) {
      if (!e.matches(PyExc_KeyboardInterrupt)) {
        nb::python_error copy(e);
        copy.discard_as_unraisable("orvaneai: a stop request after the last wait");
        return;
      }
    } catch (...) {
    }
  }
  PyErr_SetInterrupt();
}

void SetCancelledError(const Cancelled& e) {
  if (e.cause()) {
    try {
      std::rethrow_exception(e.cause());
    } catch (const nb::python_error& pe) {
      // A copy: the token may hand the same cause to more than one wait.
      if (pe.value().is_valid()) {
        nb::python_error copy(pe);
        copy.restore();
        return;
      }
    } catch (...) {
    }
  }
  PyErr_SetNone(PyExc_KeyboardInterrupt);
}

}  // namespace orvane::py
