// The one place where core errors become Python exceptions.
#include <nanobind/nanobind.h>

#include "common/errors.h"
#include "common/module_support.h"

namespace orvane::py {

void RegisterExceptionTranslators() {
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const orvane::KeyError& e) {
      PyErr_SetObject(PyExc_KeyError, nb::str(e.what()).ptr());
    } catch (const orvane::TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const orvane::ValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const orvane::TimeoutError& e) {
      PyErr_SetString(PyExc_TimeoutError, e.what());
    } catch (const orvane::ConnectionError& e) {
      PyErr_SetString(PyExc_ConnectionError, e.what());
    } catch (const orvane::RecursionLimitError& e) {
      PyErr_SetString(PyExc_RecursionError, e.what());
    } catch (const orvane::Error& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });
}

}  // namespace orvane::py
