// The one place where core errors become Python exceptions.
#include <nanobind/nanobind.h>

#include "common/errors.h"
#include "common/host_cancel.h"
#include "common/module_support.h"
#include "dbaccess/host_connection.h"
#include "llm/chat_completions.h"
#include "llm/record_type.h"
#include "sql/errors.h"

namespace orvane::py {
namespace {

// The database error classes live in orvaneai.query_flow.custom_sql; any
// module raising them fetches the class from there.
void SetDatabaseError(const char* name, const char* message) {
  PyObject* mod = PyImport_ImportModule("orvaneai.query_flow.custom_sql");
  PyObject* cls = mod ? PyObject_GetAttrString(mod, name) : nullptr;
  Py_XDECREF(mod);
  if (!cls) {
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, message);
    return;
  }
  PyErr_SetString(cls, message);
  Py_DECREF(cls);
}

// The Python type lives in flow_nodes (one type for the process, whichever
// module the error crosses); RuntimeError, its base, if that is unavailable.
void SetChatServiceError(const llm::ChatServiceError& e) {
  try {
    nb::object type = nb::module_::import_("orvaneai.query_flow.flow_nodes").attr("ChatServiceError");
    nb::object exc = type(nb::str(e.what()));
    exc.attr("status_code") = nb::int_(e.status());
    exc.attr("code") = e.code().empty() ? nb::object(nb::none()) : nb::object(nb::str(e.code().c_str()));
    PyErr_SetObject(type.ptr(), exc.ptr());
  } catch (nb::python_error&) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

// A ValueError subclass in flow_nodes; a plain ValueError if unavailable.
void SetModelReplyError(const llm::ReplyError& e) {
  try {
    nb::object type = nb::module_::import_("orvaneai.query_flow.flow_nodes").attr("ModelReplyError");
    PyErr_SetString(type.ptr(), e.what());
  } catch (nb::python_error&) {
    PyErr_SetString(PyExc_ValueError, e.what());
  }
}

}  // namespace

void RegisterExceptionTranslators() {
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const orvane::Cancelled& e) {
      // The host's signal handler already ran; raise what it raised.
      SetCancelledError(e);
    } catch (const orvane::sql::OperationalError& e) {
      SetDatabaseError("OperationalError", e.what());
    } catch (const orvane::sql::ProgrammingError& e) {
      SetDatabaseError("ProgrammingError", e.what());
    } catch (const orvane::sql::IntegrityError& e) {
      SetDatabaseError("IntegrityError", e.what());
    } catch (const orvane::sql::DataError& e) {
      SetDatabaseError("DataError", e.what());
    } catch (const orvane::sql::InternalError& e) {
      SetDatabaseError("InternalError", e.what());
    } catch (const orvane::sql::NotSupportedError& e) {
      SetDatabaseError("NotSupportedError", e.what());
    } catch (const orvane::sql::DatabaseError& e) {
      SetDatabaseError("DatabaseError", e.what());
    } catch (const orvane::dbaccess::ConnectionClosed& e) {
      SetDatabaseError("InterfaceError", e.what());
    } catch (const orvane::KeyError& e) {
      PyErr_SetObject(PyExc_KeyError, nb::str(e.what()).ptr());
    } catch (const orvane::TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const orvane::llm::ReplyError& e) {
      SetModelReplyError(e);
    } catch (const orvane::ValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const orvane::TimeoutError& e) {
      PyErr_SetString(PyExc_TimeoutError, e.what());
    } catch (const orvane::ConnectionError& e) {
      PyErr_SetString(PyExc_ConnectionError, e.what());
    } catch (const orvane::RecursionLimitError& e) {
      PyErr_SetString(PyExc_RecursionError, e.what());
    } catch (const orvane::llm::ChatServiceError& e) {
      SetChatServiceError(e);
    } catch (const orvane::Error& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });
}

}  // namespace orvane::py
