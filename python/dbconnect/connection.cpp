#include "dbconnect/connection.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <optional>
#include <string>

#include "common/host_cancel.h"
#include "common/convert.h"
#include "sql/errors.h"

namespace orvane::py::dbconnect {
namespace {

using dbaccess::Engine;
using dbaccess::HostConnection;

// Raises the InterfaceError of the database error family.
[[noreturn]] void RaiseInterfaceError(const std::string& message) {
  nb::object cls = nb::module_::import_("orvaneai.query_flow.custom_sql").attr("InterfaceError");
  PyErr_SetString(cls.ptr(), message.c_str());
  throw nb::python_error();
}

[[noreturn]] void RaiseProgrammingError(const std::string& message) {
  nb::object cls = nb::module_::import_("orvaneai.query_flow.custom_sql").attr("ProgrammingError");
  PyErr_SetString(cls.ptr(), message.c_str());
  throw nb::python_error();
}

// Runs f with the GIL released (a closed connection becomes InterfaceError
// in the exception translator).
template <class F>
auto Blocking(F&& f) -> decltype(f()) {
  return WithoutGil(f);
}

struct PyConnection {
  std::shared_ptr<HostConnection> conn;
};

struct PyCursor {
  std::shared_ptr<HostConnection> conn;
  nb::object connection;  // the Python Connection, for .connection
  bool as_dict = false;
  bool closed = false;
  bool executed = false;
  std::unique_ptr<sql::StoredRows> result;  // absent: the statement gave no rows
  std::size_t next = 0;
  long long rowcount = -1;
  long arraysize = 1;

  bool mysql() const { return conn->engine() == Engine::kMySQL; }

  void CheckOpen() const {
    if (closed) RaiseInterfaceError("cursor already closed");
    if (conn->closed()) RaiseInterfaceError("connection already closed");
  }

  // True when rows can be fetched; otherwise raises as the engine's driver
  // does (PostgreSQL), or answers false (MySQL, which then gives nothing).
  bool Fetchable() const {
    CheckOpen();
    if (!executed) RaiseProgrammingError(mysql() ? "execute() first" : "no results to fetch");
    if (!result) {
      if (mysql()) return false;
      RaiseProgrammingError("no results to fetch");
    }
    return true;
  }
};

nb::object Description(const PyCursor& c) {
  if (!c.result || c.result->columns.empty()) return nb::none();
  const sql::StoredRows& r = *c.result;
  nb::list cols;
  for (std::size_t i = 0; i < r.columns.size(); ++i) {
    nb::object code = i < r.type_codes.size() ? nb::object(nb::int_(r.type_codes[i])) : nb::none();
    cols.append(nb::make_tuple(nb::str(r.columns[i].c_str()), code, nb::none(), nb::none(), nb::none(),
                               nb::none(), nb::none()));
  }
  return nb::tuple(cols);
}

nb::object Execute(PyCursor& c, const std::string& query, nb::handle args) {
  c.CheckOpen();
  if (!args.is_none() && nb::len(args) > 0) {
    nb::object cls = nb::module_::import_("orvaneai.query_flow.custom_sql").attr("NotSupportedError");
    PyErr_SetString(cls.ptr(),
                    "query parameters are not supported by this connection; "
                    "pass the complete statement text");
    throw nb::python_error();
  }
  c.result.reset();
  c.next = 0;
  c.rowcount = -1;
  c.executed = true;
  std::shared_ptr<HostConnection> conn = c.conn;
  std::unique_ptr<sql::StoredRows> r = Blocking([&] { return conn->ExecuteStored(query); });
  if (r->columns.empty()) {
    c.rowcount = r->affected_rows;
    // MySQL cursors answer fetches of such a statement with no rows.
    if (c.mysql()) c.result = std::move(r);
  } else {
    c.rowcount = static_cast<long long>(r->size());
    c.result = std::move(r);
  }
  if (c.mysql()) return nb::int_(c.rowcount < 0 ? 0 : c.rowcount);
  return nb::none();
}

nb::object FetchOne(PyCursor& c) {
  if (!c.Fetchable() || c.next >= c.result->size()) return nb::none();
  nb::list one = RowsToPython(*c.result, c.as_dict, c.next, c.next + 1);
  ++c.next;
  return one[0];
}

nb::list FetchMany(PyCursor& c, std::size_t n) {
  if (!c.Fetchable()) return nb::list();
  std::size_t left = c.result->size() - std::min(c.next, c.result->size());
  std::size_t end = c.next + std::min(left, n);
  nb::list rows = RowsToPython(*c.result, c.as_dict, c.next, end);
  c.next = end;
  return rows;
}

}  // namespace

nb::list RowsToPython(const sql::StoredRows& r, bool as_dict, std::size_t begin, std::size_t end) {
  end = std::min(end, r.size());
  std::vector<nb::str> keys;
  if (as_dict) {
    // A name already taken by an earlier column is qualified by its table,
    // as MySQL's usual driver does, so that no column of a join is lost.
    std::vector<std::string> names;
    for (std::size_t c = 0; c < r.columns.size(); ++c) {
      std::string name = r.columns[c];
      if (std::find(names.begin(), names.end(), name) != names.end() && c < r.column_tables.size())
        name = r.column_tables[c] + "." + name;
      names.push_back(name);
      keys.emplace_back(name.data(), name.size());
    }
  }
  begin = std::min(begin, end);
  // Filled slot by slot; a list left part-filled by a failure frees cleanly.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(end - begin));
  if (!list) throw nb::python_error();
  nb::list out = nb::steal<nb::list>(list);
  Value scratch;
  for (std::size_t i = begin; i < end; ++i) {
    const std::size_t width = r.Width(i);
    PyObject* item;
    if (as_dict) {
      nb::dict d;
      for (std::size_t c = 0; c < width && c < keys.size(); ++c)
        if (PyDict_SetItem(d.ptr(), keys[c].ptr(), ToPython(r.Get(i, c, scratch)).ptr()) != 0)
          throw nb::python_error();
      item = d.release().ptr();
    } else {
      item = PyTuple_New(static_cast<Py_ssize_t>(width));
      if (!item) throw nb::python_error();
      nb::object tup = nb::steal(item);
      for (std::size_t c = 0; c < width; ++c)
        PyTuple_SET_ITEM(item, c, ToPython(r.Get(i, c, scratch)).release().ptr());
      item = tup.release().ptr();
    }
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i - begin), item);
  }
  return out;
}

nb::object WrapConnection(std::shared_ptr<HostConnection> conn) {
  return nb::cast(PyConnection{std::move(conn)});
}

void BindConnection(nb::module_& m) {
  nb::class_<PyCursor>(m, "Cursor",
                       "A cursor of a Connection: execute() one statement, then fetch its rows "
                       "(dicts keyed by column name on MySQL, tuples on PostgreSQL).")
      .def("execute", &Execute, nb::arg("query"), nb::arg("args") = nb::none(),
           "Runs one statement text inside the connection's transaction. Query parameters are not "
           "supported. MySQL answers the row count, PostgreSQL None.")
      .def("fetchone", &FetchOne)
      .def("fetchall", [](PyCursor& c) { return FetchMany(c, SIZE_MAX); })
      .def(
          "fetchmany",
          [](PyCursor& c, std::optional<long> size) {
            long n = size.value_or(c.arraysize);
            return FetchMany(c, n < 0 ? 0 : static_cast<std::size_t>(n));
          },
          nb::arg("size") = nb::none())
      .def_prop_ro("description", &Description)
      .def_prop_ro("rowcount", [](const PyCursor& c) { return c.rowcount; })
      .def_rw("arraysize", &PyCursor::arraysize)
      .def_prop_ro("connection", [](const PyCursor& c) { return c.connection; })
      .def_prop_ro("closed", [](const PyCursor& c) { return c.closed; })
      .def("close", [](PyCursor& c) {
        c.closed = true;
        c.result.reset();
      })
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__exit__", [](PyCursor& c, nb::args) {
        c.closed = true;
        c.result.reset();
      })
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", [](PyCursor& c) {
        nb::object row = FetchOne(c);
        if (row.is_none()) throw nb::stop_iteration();
        return row;
      });

  nb::class_<PyConnection>(m, "Connection",
                           "A connection opened by get_mysql_db_connection or get_pgdb_connection. "
                           "Automatic commit is off: changes are kept only by commit(); close() "
                           "discards an open transaction.")
      .def(
          "cursor",
          [](nb::handle self, std::optional<bool> as_dict) {
            PyConnection& c = nb::cast<PyConnection&>(self);
            if (c.conn->closed()) RaiseInterfaceError("connection already closed");
            PyCursor cur;
            cur.conn = c.conn;
            cur.connection = nb::borrow(self);
            cur.as_dict = as_dict.value_or(c.conn->engine() == Engine::kMySQL);
            return cur;
          },
          nb::arg("as_dict") = nb::none(),
          "A new cursor; as_dict chooses dict rows (the MySQL default) or tuples (the PostgreSQL "
          "default).")
      .def("commit", [](PyConnection& c) { Blocking([&] { c.conn->Commit(); }); })
      .def("rollback", [](PyConnection& c) { Blocking([&] { c.conn->Rollback(); }); })
      .def("close", [](PyConnection& c) { Blocking([&] { c.conn->Close(); }); })
      .def_prop_ro("closed", [](const PyConnection& c) { return c.conn->closed(); })
      .def_prop_ro("engine", [](const PyConnection& c) {
        return c.conn->engine() == Engine::kMySQL ? "MySQL" : "PostgreSQL";
      })
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
      .def(
          "__exit__",
          [](PyConnection& c, nb::handle exc_type, nb::handle, nb::handle) {
            // As the usual drivers do: a MySQL connection closes (an open
            // transaction is discarded); a PostgreSQL one ends its
            // transaction, committing unless the block raised, and stays open.
            if (c.conn->engine() == Engine::kMySQL) {
              Blocking([&] { c.conn->Close(); });
            } else if (!c.conn->closed()) {
              bool failed = !exc_type.is_none();
              Blocking([&] { failed ? c.conn->Rollback() : c.conn->Commit(); });
            }
            return false;
          },
          nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none());
}

}  // namespace orvane::py::dbconnect
