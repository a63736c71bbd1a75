// orvaneai.utils: a second set of connection settings for connection tests
// (module attributes db_name, db_user, db_password, db_host, db_port, apart
// from those of dbconnect), and the clean-up of a model's answer text.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "common/host_cancel.h"
#include "common/connection_args.h"
#include "common/console.h"
#include "common/errors.h"
#include "common/module_support.h"
#include "dbaccess/connection_test.h"
#include "dbaccess/settings.h"
#include "utils/answer_text.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

namespace da = orvane::dbaccess;
namespace py = orvane::py;

PyObject* g_module = nullptr;  // set at import, kept for the process's life

}  // namespace

NB_MODULE(utils, m) {
  py::InitModule(m);
  // The extra reference is never released, which keeps the raw pointer valid for the functions
  // below; they reach the settings through it.
  g_module = m.inc_ref().ptr();
  m.doc() = "Connection helpers with their own settings, and clean-up of model answers.";
  // The connection test is dbconnect's.
  nb::module_::import_("orvaneai.dbconnect");

  // Each argument is marked none() so that None gets past nanobind's own argument check and is
  // answered with the documented ValueError. If SetModuleSettings throws, nothing is logged and no
  // text is returned.
  m.def(
      "set_db",
      [](nb::handle name, nb::handle user, nb::handle password, nb::handle host, nb::handle port) {
        py::SetModuleSettings(g_module, name, user, password, host, port);
        orvane::Log("orvaneai.utils", orvane::LogLevel::kInfo, "Sucess!");
        return std::string("Success!");
      },
      "name"_a.none(), "user"_a.none(), "password"_a.none(), "host"_a.none(), "port"_a.none(),
      "Records the settings check_connection uses; ValueError when a value is None or the port is not "
      "an int.");

  m.def(
      "check_connection",
      [](nb::handle engine) -> std::string {
        // A value that is not a str, None included, gets the status text for an unsupported engine
        // rather than an exception.
        if (!PyUnicode_Check(engine.ptr())) return da::kUnsupportedEngine;
        std::string e = nb::cast<std::string>(engine);
        // The settings are read anew on each call. Everything needed from Python is turned into
        // C++ values before the wait object is created, and that object lives until TestConnection
        // has returned.
        da::ConnectionSettings s = py::SettingsFromModule(g_module);
        da::AccessOptions options = da::GetAccessOptions();
        orvane::py::HostWait wait;
        return da::TestConnection(e, s, options);
      },
      "engine"_a.none(),
      "Tests a connection with the settings of set_db and answers dbconnect.get_db_connection's status "
      "text.");

  m.def(
      "always_clean_json_formatter",
      [](nb::handle answer_text) {
        // The type is checked by hand so that None gets the same wording as other wrong types:
        // "answer_text must be a str, not NoneType".
        if (!PyUnicode_Check(answer_text.ptr()))
          throw orvane::TypeError(
              "answer_text must be a str, not " +
              nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(answer_text.ptr())))
                                        .attr("__name__")));
        return orvane::utils::CleanJsonFences(nb::cast<std::string>(answer_text));
      },
      "answer_text"_a.none(), "The text without its ```json and ``` markers and outer white space.");

  // Only the port is given a value here, 3306; the other fields keep what ConnectionSettings
  // starts with. The names are the module attributes that hold the settings.
  da::ConnectionSettings initial;
  initial.port = 3306;
  py::InitModuleSettings(m, initial, {"db_name", "db_user", "db_password", "db_host", "db_port"});
}
