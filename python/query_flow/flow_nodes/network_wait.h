// Runs a blocking network call without the GIL, interruptible from the
// keyboard: on the main thread, pending signals are checked about ten times
// a second while the call waits, and a raised KeyboardInterrupt (or any
// exception a signal handler raises) ends the call and propagates.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

#include "net/http_client.h"

namespace orvane::py {

namespace nb = nanobind;

inline bool OnMainPythonThread() {
  static const unsigned long main_ident =
      nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
  return PyThread_get_thread_ident() == main_ident;
}

// Call with the GIL held; f runs without it.
template <class F>
auto WaitWithoutGil(F&& f) -> decltype(f()) {
  std::optional<net::ScopedCancelCheck> check;
  if (OnMainPythonThread()) {
    check.emplace([] {
      nb::gil_scoped_acquire gil;
      return PyErr_CheckSignals() != 0;
    });
  }
  try {
    nb::gil_scoped_release release;
    return f();
  } catch (const net::Cancelled&) {
    if (PyErr_Occurred()) throw nb::python_error();
    throw;
  }
}

}  // namespace orvane::py
