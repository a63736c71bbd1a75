#include "common/module_support.h"

#include <string>

#include "common/cancel.h"
#include "common/console.h"
#include "common/host_cancel.h"

namespace orvane::py {
namespace {

// Sinks may be called from any thread, with or without the GIL; they take
// it for the duration of the Python call only.

// A sink cannot pass an exception on to its caller, but a request to stop
// raised while it ran Python code (Ctrl-C's KeyboardInterrupt, SystemExit)
// must not be lost: it cancels the thread's token, which ends the current
// wait and re-raises it in the host; with no token installed, Ctrl-C is
// re-armed so that Python raises it at its next check. Other errors of the
// sink are reported as unraisable and the core goes on.
void DiscardUnlessStop(nb::python_error& e, const char* context) {
  if (e.matches(PyExc_Exception)) {
    e.discard_as_unraisable(context);
    return;
  }
  if (CancelToken* token = CurrentCancelToken()) {
    token->Cancel(std::make_exception_ptr(std::move(e)));
  } else if (e.matches(PyExc_KeyboardInterrupt)) {
    PyErr_SetInterrupt();
  } else {
    e.discard_as_unraisable(context);
  }
}

// Core text is UTF-8 by contract but may carry a cut or foreign byte (a
// database value, model output): shown with U+FFFD rather than lost.
nb::str Decoded(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!s) throw nb::python_error();
  return nb::steal<nb::str>(s);
}

void PrintToHostStdout(std::string_view text) {
  if (!PythonAlive()) return;
  nb::gil_scoped_acquire gil;
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (!out || out == Py_None) return;
  nb::handle h(out);
  try {
    h.attr("write")(Decoded(text));
  } catch (nb::python_error& e) {
    DiscardUnlessStop(e, "orvaneai: writing to sys.stdout");
  }
}

nb::object GetLogger(std::string_view name) {
  // Kept for the life of the process and never released: a static
  // nb::object would be released by an exit handler after the interpreter
  // has finalized, which aborts the process.
  static nb::handle get_logger = nb::object(nb::module_::import_("logging").attr("getLogger")).release();
  return get_logger(nb::str(name.data(), name.size()));
}

void LogToPython(std::string_view logger, LogLevel level, std::string_view message) {
  if (!PythonAlive()) return;
  nb::gil_scoped_acquire gil;
  try {
    GetLogger(logger).attr("log")(static_cast<int>(level), Decoded(message));
  } catch (nb::python_error& e) {
    DiscardUnlessStop(e, "orvaneai: logging");
  }
}

bool PythonLogEnabled(std::string_view logger, LogLevel level) {
  if (!PythonAlive()) return false;
  nb::gil_scoped_acquire gil;
  try {
    return nb::cast<bool>(GetLogger(logger).attr("isEnabledFor")(static_cast<int>(level)));
  } catch (nb::python_error& e) {
    DiscardUnlessStop(e, "orvaneai: logging");
    return false;
  }
}

}  // namespace

void InitModule(nb::module_& m) {
  (void)m;
  SetPrintSink(&PrintToHostStdout);
  SetLogSink(&LogToPython, &PythonLogEnabled);
  RegisterExceptionTranslators();
}

}  // namespace orvane::py
