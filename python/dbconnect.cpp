// orvaneai.dbconnect: direct database access for hosts. The five connection
// settings are this module's attributes (db_port, db_user, db_password,
// db_host, db_name): set from the environment at import, replaced by
// set_database_config or by assignment, and read afresh by every operation.
// Every database wait runs with the GIL released.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>

#include "common/host_cancel.h"
#include "common/connection_args.h"
#include "common/console.h"
#include "common/convert.h"
#include "common/errors.h"
#include "common/module_support.h"
#include "dbaccess/connection_test.h"
#include "dbaccess/operations.h"
#include "dbaccess/settings.h"
#include "dbconnect/connection.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

namespace da = orvane::dbaccess;
namespace py = orvane::py;

// This module, for reading and writing its setting attributes.
// Set at import; the reference is kept for the life of the process.
PyObject* g_module = nullptr;
// A borrowed handle that is null until the module init stores the module; the functions that call
// this are registered after that, so they find it set.
nb::handle Module() { return g_module; }

// Runs f while a HostWait is alive and hands back its result. The wait ends when this returns or
// throws, so callers turn Python arguments into settings and text before the call and build Python
// results after it.
template <class F>
auto Released(F&& f) -> decltype(f()) {
  orvane::py::HostWait wait;
  return f();
}

nb::object SchemaToPython(const std::optional<orvane::Map>& schema) {
  if (!schema) return nb::none();
  return py::ToDict(*schema);
}

// Takes the settings in the order of the two connection functions (user, password, host, port,
// name), while SettingsFromObjects wants the name first; all five are plain handles, so a swapped
// pair would still compile.
nb::object Open(da::Engine engine, nb::handle user, nb::handle password, nb::handle host, nb::handle port,
                nb::handle name) {
  da::ConnectionSettings s = py::SettingsFromObjects(name, user, password, host, port);
  da::AccessOptions options = da::GetAccessOptions();
  // The settings were taken out of the Python objects before the wait starts, since reading those
  // needs the GIL. Every engine other than kMySQL opens as PostgreSQL here.
  auto conn = Released([&] {
    return engine == da::Engine::kMySQL ? da::OpenMySqlConnection(s, options)
                                        : da::OpenPostgresConnection(s, options);
  });
  if (!conn) return nb::none();
  return py::dbconnect::WrapConnection(std::move(conn));
}

// The statement text, or absent after printing why it cannot run.
std::optional<std::string> StatementText(nb::handle sql_query) {
  // Accepts str and its subclasses. Anything else is reported by its type's name, so 5 prints "not
  // int" and None prints "not NoneType", and the caller then returns None without connecting.
  if (PyUnicode_Check(sql_query.ptr())) return nb::cast<std::string>(sql_query);
  std::string type = nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(sql_query.ptr())))
                                               .attr("__name__"));
  orvane::PrintLine("An error occurred while executing the query: the query must be a str, not " + type);
  return std::nullopt;
}

// The keys are the keyword names of set_access_options, so what this returns can be changed and
// passed back as keywords.
nb::dict OptionsDict(const da::AccessOptions& o) {
  nb::dict d;
  d["connect_timeout_seconds"] = o.connect_timeout_seconds;
  d["statement_timeout_seconds"] = o.statement_timeout_seconds;
  return d;
}

}  // namespace

// The order matters: the module is stored before any function that reads it is registered, the
// Connection and Cursor types are bound before a function can return one, and the settings become
// attributes last.
NB_MODULE(dbconnect, m) {
  py::InitModule(m);
  // The extra reference is not given back, which keeps g_module valid even if the module is
  // dropped from sys.modules.
  g_module = m.inc_ref().ptr();
  m.doc() = "Direct access to a MySQL or PostgreSQL database, and connection tests.";
  // The database error classes are custom_sql's, and importing it installs
  // the check by which Ctrl-C stops a database wait.
  nb::module_::import_("orvaneai.query_flow.custom_sql");
  py::dbconnect::BindConnection(m);

  // The none() marks let None through nanobind's argument check, so that it reaches
  // SetModuleSettings and gets the ValueError named below rather than a TypeError.
  m.def(
      "set_database_config",
      [](nb::handle name, nb::handle user, nb::handle password, nb::handle host, nb::handle port) {
        py::SetModuleSettings(Module(), name, user, password, host, port);
      },
      "name"_a.none(), "user"_a.none(), "password"_a.none(), "host"_a.none(), "port"_a.none(),
      "Replaces the five connection settings; ValueError when a value is None or the port is not an int.");

  m.def(
      "check_db_config_variables",
      []() {
        // Reduces each attribute to None, the empty text or true before the check, so the values
        // themselves, the password among them, are not copied into the map. A port of 0 or a text
        // of one space counts as set.
        nb::handle mod = Module();
        orvane::Map values;
        for (const char* key : {"db_name", "db_user", "db_password", "db_host", "db_port"}) {
          nb::object v = mod.attr(key);
          // Only None and the empty text count as unset.
          if (v.is_none()) values.Set(key, orvane::Value());
          else if (PyUnicode_Check(v.ptr()) && nb::len(v) == 0) values.Set(key, orvane::Value(""));
          else values.Set(key, orvane::Value(true));
        }
        std::vector<std::string> invalid = da::InvalidSettingNames(values);
        da::PrintSettingsCheck(invalid);
        return invalid;
      },
      "Prints which settings are None or empty and returns their names.");

  m.def(
      "get_db_connection",
      [](nb::handle engine, nb::handle db_user, nb::handle db_password, nb::handle db_host,
         nb::handle db_port, nb::handle db_name) -> std::string {
        // An engine that is not a str gets the unsupported-engine text at once, before the
        // settings are converted, so bad settings raise nothing in that case.
        if (!PyUnicode_Check(engine.ptr())) return da::kUnsupportedEngine;
        std::string e = nb::cast<std::string>(engine);
        da::ConnectionSettings s = py::SettingsFromObjects(db_name, db_user, db_password, db_host, db_port);
        da::AccessOptions options = da::GetAccessOptions();
        return Released([&] { return da::TestConnection(e, s, options); });
      },
      "engine"_a.none(), "db_user"_a.none(), "db_password"_a.none(), "db_host"_a.none(),
      "db_port"_a.none(), "db_name"_a.none(),
      "Tests a connection (engine \"MySQL\", \"PostgreSQL\" or \"MsSQL\") and answers a status text.");

  m.def(
      "get_mysql_db_connection",
      [](nb::handle u, nb::handle p, nb::handle h, nb::handle port, nb::handle n) {
        return Open(da::Engine::kMySQL, u, p, h, port, n);
      },
      "db_user"_a.none(), "db_password"_a.none(), "db_host"_a.none(), "db_port"_a.none(),
      "db_name"_a.none(),
      "A MySQL Connection whose cursors give dict rows, or None after printing why not.");

  m.def(
      "get_pgdb_connection",
      [](nb::handle u, nb::handle p, nb::handle h, nb::handle port, nb::handle n) {
        return Open(da::Engine::kPostgreSQL, u, p, h, port, n);
      },
      "db_user"_a.none(), "db_password"_a.none(), "db_host"_a.none(), "db_port"_a.none(),
      "db_name"_a.none(),
      "A PostgreSQL Connection whose cursors give tuple rows, or None after printing why not.");

  m.def(
      "get_mysql_database_schema",
      []() {
        // The attributes are read at each call, so an assignment to db_host takes effect with the
        // next one. SchemaToPython runs on what Released returned, hence after the wait has ended.
        da::ConnectionSettings s = py::SettingsFromModule(Module());
        da::AccessOptions options = da::GetAccessOptions();
        return SchemaToPython(Released([&] { return da::MySqlSchema(s, options); }));
      },
      "{table: [{\"name\": column, \"type\": type}, ...]} of the configured MySQL database, or None.");

  m.def(
      "get_pgdb_schema",
      []() {
        da::ConnectionSettings s = py::SettingsFromModule(Module());
        da::AccessOptions options = da::GetAccessOptions();
        return SchemaToPython(Released([&] { return da::PostgresSchema(s, options); }));
      },
      "{table: [{\"name\": column, \"type\": type}, ...]} of schema public of the configured PostgreSQL "
      "database, or None.");

  m.def(
      "execute_mysql_query",
      [](nb::handle sql_query) -> nb::object {
        // Checked first, so a query that is not a str ends here before the settings are read or a
        // connection is tried.
        auto text = StatementText(sql_query);
        if (!text) return nb::none();
        da::ConnectionSettings s = py::SettingsFromModule(Module());
        da::AccessOptions options = da::GetAccessOptions();
        auto result = Released([&] { return da::RunMySqlStatement(s, *text, options); });
        if (!result) return nb::none();
        // Passing true asks for dict rows; a result that is present but holds no rows gives an
        // empty list, not None.
        return py::dbconnect::RowsToPython(*result, true);
      },
      "sql_query"_a.none(),
      "Runs and commits one statement on the configured MySQL database; its rows as dicts, or None.");

  m.def(
      "execute_pgdb_query",
      [](nb::handle sql_query) -> nb::object {
        auto text = StatementText(sql_query);
        if (!text) return nb::none();
        da::ConnectionSettings s = py::SettingsFromModule(Module());
        da::AccessOptions options = da::GetAccessOptions();
        // Made before the wait because it owns a Python list, with false for tuple rows. The rows
        // are built while RunPostgresStatement is still running.
        py::dbconnect::RowCollector collect(false);
        bool returned_rows = Released([&] { return da::RunPostgresStatement(s, *text, options, collect.Sink()); });
        // A row that failed to convert raises, as it would have when read
        // after the statement ended.
        collect.RethrowIfFailed();
        if (!returned_rows) return nb::none();
        return std::move(collect.rows);
      },
      "sql_query"_a.none(),
      "Runs and commits one statement on the configured PostgreSQL database; its rows as tuples when it "
      "returns rows, else None.");

  m.def("access_options", []() { return OptionsDict(da::GetAccessOptions()); },
        "The time limits every connection of this module uses.");
  m.def(
      "set_access_options",
      [](std::optional<int> connect_timeout_seconds, std::optional<double> statement_timeout_seconds) {
        // Works on a copy of the current options and stores it only after both checks have passed:
        // with connect 5 and statement -1 the call raises and the connect limit stays as it was.
        // An argument left out or None keeps its present value.
        da::AccessOptions o = da::GetAccessOptions();
        if (connect_timeout_seconds) {
          if (*connect_timeout_seconds < 0) throw orvane::ValueError("connect_timeout_seconds must be >= 0");
          o.connect_timeout_seconds = *connect_timeout_seconds;
        }
        if (statement_timeout_seconds) {
          if (*statement_timeout_seconds < 0)
            throw orvane::ValueError("statement_timeout_seconds must be >= 0");
          o.statement_timeout_seconds = *statement_timeout_seconds;
        }
        da::SetAccessOptions(o);
      },
      nb::kw_only(), "connect_timeout_seconds"_a = nb::none(), "statement_timeout_seconds"_a = nb::none(),
      "Changes the time limits (seconds; 0: none of its own).");

  // The settings, in this order, from the environment as it is now.
  py::InitModuleSettings(m, da::SettingsFromEnvironment(da::GetAccessOptions()),
                         {"db_port", "db_user", "db_password", "db_host", "db_name"});
}
