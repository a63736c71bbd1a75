/*
 * Gives Python a connection and cursor over a shared HostConnection, and turns stored or streamed
 * result rows into Python objects. A cursor's execute drops its earlier result, runs the statement
 * with the GIL released and keeps the new one: on MySQL as stored rows that each fetch converts,
 * on PostgreSQL as a list that a RowCollector filled while batches arrived. Fetches then move one
 * row index forward through whichever is present. RowMaker does the conversion for both paths. The
 * connection is shared by its cursors, so closing it makes their later executes and fetches raise
 * InterfaceError.
 */
#include "dbconnect/connection.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "common/host_cancel.h"
#include "common/convert.h"
#include "sql/errors.h"

namespace orvane::py::dbconnect {
namespace {

using dbaccess::Engine;
using dbaccess::HostConnection;

// Raises the InterfaceError of the database error family.
[[noreturn]] void RaiseInterfaceError(const std::string& message) {
  // The class is looked up when the error is raised, so Python code can catch it by the name
  // custom_sql exports.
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

// The fields move together: executed false means nothing has run; executed with no result means a
// failed statement, or one without rows on PostgreSQL; rows is set only beside result, and then
// holds the rows while result serves for the columns.
struct PyCursor {
  std::shared_ptr<HostConnection> conn;
  nb::object connection;  // the Python Connection, for .connection
  bool as_dict = false;
  bool closed = false;
  bool executed = false;
  // The statement's columns (MySQL: and its rows, converted when fetched);
  // absent: the statement gave no rows.
  std::unique_ptr<sql::StoredRows> result;
  // PostgreSQL: the rows, converted while they arrived.
  std::optional<nb::list> rows;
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
    // Without a result a MySQL cursor answers false, which covers a statement that failed; a MySQL
    // statement without rows keeps an empty result and passes.
    if (!result) {
      if (mysql()) return false;
      RaiseProgrammingError("no results to fetch");
    }
    return true;
  }
};

// Builds one 7-item tuple per column, of which only the name and the type code are filled. A MySQL
// statement without rows keeps a result with no columns, so the columns are tested as well as the
// result.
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
  // An empty tuple, list or dict passes as no parameters; (1,) raises. The refusal comes before
  // the fields are cleared, so the earlier result can still be fetched.
  if (!args.is_none() && nb::len(args) > 0) {
    nb::object cls = nb::module_::import_("orvaneai.query_flow.custom_sql").attr("NotSupportedError");
    PyErr_SetString(cls.ptr(),
                    "query parameters are not supported by this connection; "
                    "pass the complete statement text");
    throw nb::python_error();
  }
  // Cleared before the statement runs: if it fails, the cursor holds no rows of the statement
  // before and rowcount stays -1.
  c.result.reset();
  c.rows.reset();
  c.next = 0;
  c.rowcount = -1;
  c.executed = true;
  // A copy of the pointer keeps the connection alive while the GIL is released and other Python
  // threads may run.
  std::shared_ptr<HostConnection> conn = c.conn;
  if (!c.mysql()) {
    // PostgreSQL: the rows are built while they arrive.
    RowCollector collect(c.as_dict);
    sql::ResultSet described = Blocking([&] { return conn->ExecuteStreamed(query, collect.Sink()); });
    collect.RethrowIfFailed();
    // Columns decide the case, not the row count: a SELECT that finds nothing has columns, so it
    // gets rowcount 0 and an empty list to fetch, while an UPDATE of 5 rows has none and takes
    // affected_rows.
    if (described.columns.empty()) {
      c.rowcount = described.affected_rows;
    } else {
      c.rowcount = static_cast<long long>(nb::len(collect.rows));
      c.result = std::make_unique<sql::ValueRows>(std::move(described));
      c.rows = std::move(collect.rows);
    }
    return nb::none();
  }
  std::unique_ptr<sql::StoredRows> r = Blocking([&] { return conn->ExecuteStored(query); });
  c.rowcount = r->columns.empty() ? r->affected_rows : static_cast<long long>(r->size());
  // Kept also for a statement without rows: MySQL cursors answer its
  // fetches with no rows.
  c.result = std::move(r);
  return nb::int_(c.rowcount < 0 ? 0 : c.rowcount);
}

nb::object FetchOne(PyCursor& c) {
  if (!c.Fetchable()) return nb::none();
  if (c.rows) {
    if (c.next >= nb::len(*c.rows)) return nb::none();
    return (*c.rows)[c.next++];
  }
  if (c.next >= c.result->size()) return nb::none();
  // Only this one row is converted, and next moves on after that succeeded, so a row whose
  // conversion raises is still the next one.
  nb::list one = RowsToPython(*c.result, c.as_dict, c.next, c.next + 1);
  ++c.next;
  return one[0];
}

nb::list FetchMany(PyCursor& c, std::size_t n) {
  if (!c.Fetchable()) return nb::list();
  if (c.rows) {
    const std::size_t size = nb::len(*c.rows);
    if (c.next == 0 && n >= size) {
      // All of them: the list itself, with no copy.
      nb::list all = std::move(*c.rows);
      // An empty list, not an absent one: without rows the next fetch would turn to result, which
      // on this path is there for the columns. next is still 0, which fits the empty list.
      c.rows = nb::list();
      return all;
    }
    // With 10 rows, next 8 and n 5 this gives begin 8 and end 8 + min(2, 5) = 10. The minimum is
    // taken before adding because fetchall passes SIZE_MAX, and begin + n would wrap round.
    const std::size_t begin = std::min(c.next, size), end = begin + std::min(size - begin, n);
    c.next = end;
    PyObject* part = PyList_GetSlice(c.rows->ptr(), static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(end));
    if (!part) throw nb::python_error();
    return nb::steal<nb::list>(part);
  }
  std::size_t left = c.result->size() - std::min(c.next, c.result->size());
  std::size_t end = c.next + std::min(left, n);
  nb::list rows = RowsToPython(*c.result, c.as_dict, c.next, end);
  c.next = end;
  return rows;
}

// A new reference, or the error raised.
PyObject* Made(PyObject* made) {
  if (!made) throw nb::python_error();
  return made;
}

}  // namespace

// Keys are built once per maker and only for dict rows. Columns id, name, id from tables a, a, b
// give the keys id, name and b.id. The maker keeps a reference to r, so r must outlive it.
RowMaker::RowMaker(const sql::StoredRows& r, bool as_dict) : r_(r), as_dict_(as_dict) {
  if (!as_dict) return;
  // A name already taken by an earlier column is qualified by its table,
  // as MySQL's usual driver does, so that no column of a join is lost.
  std::vector<std::string> names;
  for (std::size_t c = 0; c < r.columns.size(); ++c) {
    std::string name = r.columns[c];
    if (std::find(names.begin(), names.end(), name) != names.end() && c < r.column_tables.size())
      name = r.column_tables[c] + "." + name;
    names.push_back(name);
    keys_.emplace_back(name.data(), name.size());
  }
}

PyObject* RowMaker::Cell(std::size_t i, std::size_t c) {
  sql::StoredRows::Peeked v = r_.Peek(i, c, scratch_);
  switch (v.kind) {
    case sql::StoredRows::Peeked::kText: {
      // With no error handler named, decoding is strict: bytes that are not valid UTF-8 raise
      // UnicodeDecodeError.
      PyObject* s = PyUnicode_DecodeUTF8(v.text.data(), static_cast<Py_ssize_t>(v.text.size()), nullptr);
      if (!s) throw nb::python_error();
      return s;
    }
    case sql::StoredRows::Peeked::kDecimal: return DecimalFromText(v.text).release().ptr();
    case sql::StoredRows::Peeked::kValue: break;
  }
  return ToPython(*v.value).release().ptr();
}

PyObject* RowMaker::Prepared(const sql::PreparedCell& cell) {
  using sql::PreparedCell;
  switch (cell.kind) {
    // Each branch hands its caller a new reference, so None needs its count raised too.
    case PreparedCell::kNull: Py_INCREF(Py_None); return Py_None;
    case PreparedCell::kText:
      return TextToPython(std::string_view(cell.text, cell.length), cell.ascii).release().ptr();
    case PreparedCell::kDecimal:
      return DecimalFromText(std::string_view(cell.text, cell.length), cell.ascii).release().ptr();
    case PreparedCell::kInt: return Made(PyLong_FromLongLong(cell.integer));
    case PreparedCell::kFloat: return Made(PyFloat_FromDouble(cell.real));
    case PreparedCell::kBool: return PyBool_FromLong(static_cast<long>(cell.integer));
    case PreparedCell::kDate: {
      const PreparedCell::Moment& m = cell.moment;
      return DateToPython(Date{m.year, m.month, m.day}).release().ptr();
    }
    case PreparedCell::kDateTime: {
      const PreparedCell::Moment& m = cell.moment;
      DateTime dt{{m.year, m.month, m.day}, {m.hour, m.minute, m.second, m.microsecond, std::nullopt}};
      if (m.has_offset) dt.time.utc_offset_seconds = m.utc_offset_seconds;
      return DateTimeToPython(dt).release().ptr();
    }
    case PreparedCell::kValue: break;
  }
  return ToPython(*cell.value).release().ptr();
}

PyObject* RowMaker::Row(std::size_t i) {
  const std::size_t width = r_.Width(i);
  // Prepared cells are read straight; other rows value by value.
  const sql::PreparedCell* prepared = r_.PreparedRow(i);
  auto cell = [&](std::size_t c) { return prepared ? Prepared(prepared[c]) : Cell(i, c); };
  if (as_dict_) {
    nb::dict d;
    for (std::size_t c = 0; c < width && c < keys_.size(); ++c)
      if (PyDict_SetItem(d.ptr(), keys_[c].ptr(), nb::steal(cell(c)).ptr()) != 0) throw nb::python_error();
    return d.release().ptr();
  }
  PyObject* item = PyTuple_New(static_cast<Py_ssize_t>(width));
  if (!item) throw nb::python_error();
  // tup owns the tuple from here, so a cell that raises frees it with the values placed so far;
  // PyTuple_SET_ITEM takes over each value's reference.
  nb::object tup = nb::steal(item);
  bool holds_containers = false;
  for (std::size_t c = 0; c < width; ++c) {
    PyObject* v = cell(c);
    // Only a converted value (a list, a dict) can be a container.
    if (!prepared || prepared[c].kind == sql::PreparedCell::kValue)
      holds_containers = holds_containers || PyObject_IS_GC(v);
    PyTuple_SET_ITEM(item, c, v);
  }
  // A tuple of plain values (numbers, texts, dates) can be in no reference
  // cycle; untracked, the cyclic collector never walks it (the interpreter
  // untracks such tuples itself, but only after a collection has walked
  // them once).
  if (!holds_containers) PyObject_GC_UnTrack(item);
  return tup.release().ptr();
}

// Both ends are clamped, so the default SIZE_MAX means all rows and a begin past the end gives an
// empty list: with 4 rows, 6 to 9 becomes 4 to 4.
nb::list RowsToPython(const sql::StoredRows& r, bool as_dict, std::size_t begin, std::size_t end) {
  end = std::min(end, r.size());
  begin = std::min(begin, end);
  RowMaker make(r, as_dict);
  // Filled slot by slot; a list left part-filled by a failure frees cleanly.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(end - begin));
  if (!list) throw nb::python_error();
  nb::list out = nb::steal<nb::list>(list);
  for (std::size_t i = begin; i < end; ++i)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i - begin), make.Row(i));
  return out;
}

RowCollector::RowCollector(bool as_dict) : as_dict_(as_dict) {
  // The sink holds this object's address, which is why the collector cannot be copied and must
  // outlive every call of the sink.
  sink_ = [this](const sql::StoredRows& batch) {
    nb::gil_scoped_acquire gil;
    if (batch.restarts) {
      // A later statement of the text: only its rows are the answer.
      if (PyList_SetSlice(rows.ptr(), 0, PY_SSIZE_T_MAX, nullptr) != 0) PyErr_Clear();
      error_ = nullptr;
    }
    if (error_) return;  // a failed batch: the rest are not wanted
    try {
      RowMaker make(batch, as_dict_);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        nb::object row = nb::steal(make.Row(i));
        if (PyList_Append(rows.ptr(), row.ptr()) != 0) throw nb::python_error();
      }
    } catch (...) {
      // Held back instead of thrown through the code that calls the sink; rows then has only what
      // was made before the failure, so callers must call RethrowIfFailed before they use it.
      error_ = std::current_exception();
    }
  };
}

void RowCollector::RethrowIfFailed() {
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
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
            // A negative size gives no rows; cast directly, -1 would become the largest size_t and
            // fetch them all.
            return FetchMany(c, n < 0 ? 0 : static_cast<std::size_t>(n));
          },
          nb::arg("size") = nb::none())
      .def_prop_ro("description", &Description)
      .def_prop_ro("rowcount", [](const PyCursor& c) { return c.rowcount; })
      .def_rw("arraysize", &PyCursor::arraysize)
      .def_prop_ro("connection", [](const PyCursor& c) { return c.connection; })
      .def_prop_ro("closed", [](const PyCursor& c) { return c.closed; })
      .def("close", [](PyCursor& c) {
        // Ends the cursor only: its rows are released and later fetches raise, while the
        // connection and its transaction go on.
        c.closed = true;
        c.result.reset();
        c.rows.reset();
      })
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__exit__", [](PyCursor& c, nb::args) {
        c.closed = true;
        c.result.reset();
        c.rows.reset();
      })
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", [](PyCursor& c) {
        nb::object row = FetchOne(c);
        // None can mark the end because a row is a dict or a tuple.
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
            // self comes as a handle because the cursor keeps the Python Connection object itself,
            // and that reference holds it alive as long as the cursor.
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
              // Reached only while the connection is open, so a block that closed it itself ends
              // with neither commit nor rollback here.
              bool failed = !exc_type.is_none();
              Blocking([&] { failed ? c.conn->Rollback() : c.conn->Commit(); });
            }
            // False lets an exception from the block go on to the caller.
            return false;
          },
          nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none());
}

}  // namespace orvane::py::dbconnect
