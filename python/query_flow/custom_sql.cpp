// orvaneai.query_flow.custom_sql: the database handle CustomSQLDatabase, the
// tools over it, and the DatabaseError family. Every database wait runs
// with the GIL released.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <string>

#include "common/host_cancel.h"
#include "common/core_object.h"
#include "common/errors.h"
#include "common/module_support.h"
#include "llm/chat_model.h"
#include "sql/database.h"
#include "shortlist/shortlist.h"
#include "sql/tools.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using orvane::sql::Database;
using orvane::sql::DatabaseSettings;

// Ownership is shared: the tools and every wrapper made from them hold the same Database, which
// lives until the last holder drops it.
struct PyDatabase {
  std::shared_ptr<Database> db;
};

// The kind string asked for in DatabaseFrom and answered in __orvane_core__. Both sides must use
// the same text, or handles from other modules are refused.
constexpr const char* kSqlDatabase = "sql_database";

// The core handle behind a CustomSQLDatabase of this or another module.
std::shared_ptr<Database> DatabaseFrom(nb::handle obj) {
  // An instance of this module's own class is unwrapped directly; other objects are asked for a
  // core handle, and only when that also fails is the TypeError raised.
  if (nb::isinstance<PyDatabase>(obj)) return nb::cast<PyDatabase&>(obj).db;
  if (auto db = orvane::py::CoreObjectFrom<Database>(obj, kSqlDatabase)) return db;
  throw orvane::TypeError("db must be a CustomSQLDatabase, not " +
                          nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())))
                                                    .attr("__name__")));
}

// A Python chat model: any object whose invoke(text) returns a str or an
// object with a str `content`. Called with the GIL taken for the call only.
class PyChatModel final : public orvane::llm::ChatModel {
 public:
  // The reference sits behind a raw pointer so that the destructor can choose not to release it,
  // which a plain nb::object member would not allow.
  explicit PyChatModel(nb::object obj) : obj_(new nb::object(std::move(obj))) {}
  ~PyChatModel() override {
    // Once the interpreter has shut down, dropping a Python reference is no longer possible, so
    // the object is left alone. Before that, the last owner may let go on a thread that does not
    // hold the GIL, so it is taken first.
    if (!Py_IsInitialized()) return;
    nb::gil_scoped_acquire gil;
    delete obj_;
  }

  // For the garbage collector (GIL held): the Python model, and dropping it
  // to break a reference cycle.
  PyObject* object() const { return obj_->ptr(); }
  // Puts None in place of the model and keeps the holder, because the core tool still owns this
  // object and may call Invoke later.
  void Clear() { *obj_ = nb::none(); }

  // Flattens the conversation to a single text, dropping the roles: contents "A" and "B" reach the
  // model as "A", a blank line, then "B". This part touches no Python object, so it runs before
  // the GIL is taken.
  std::string Invoke(const std::vector<orvane::llm::Message>& messages) override {
    std::string text;
    for (const auto& m : messages) {
      if (!text.empty()) text += "\n\n";
      text += m.content;
    }
    // Declared before reply and content, so these are destroyed while the GIL is still held.
    nb::gil_scoped_acquire gil;
    // Tested under the GIL because the garbage collector may already have called Clear.
    if (obj_->is_none()) throw orvane::TypeError("the chat model was released");
    nb::object reply = obj_->attr("invoke")(text);
    if (nb::isinstance<nb::str>(reply)) return nb::cast<std::string>(reply);
    // A reply without a str content, such as one holding a list of parts, falls through to the
    // TypeError.
    if (nb::hasattr(reply, "content")) {
      nb::object content = reply.attr("content");
      if (nb::isinstance<nb::str>(content)) return nb::cast<std::string>(content);
    }
    throw orvane::TypeError("the chat model's invoke() must return a str or an object with a str content");
  }

 private:
  nb::object* obj_;
};

// The checker as bound: the core tool, and the Python model it calls when
// it was given one (kept visible to the garbage collector: a model that
// refers back to its checker would otherwise never be freed).
struct PyQueryChecker {
  std::shared_ptr<orvane::sql::QueryCheckerTool> tool;
  // The same object the tool calls, or null when the model came as a core handle; in that case
  // there is no Python reference for the collector to follow.
  std::shared_ptr<PyChatModel> py_llm;
};

// Reports the references an instance holds so that the collector can recognise a cycle. Instances
// of heap types also own a reference to their type, hence the first visit.
int CheckerTraverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  // Between allocation and the end of __init__ the C++ fields are raw memory and must not be read.
  if (!nb::inst_ready(self)) return 0;
  auto* c = nb::inst_ptr<PyQueryChecker>(self);
  if (c->py_llm) Py_VISIT(c->py_llm->object());
  return 0;
}

// Breaks the cycle by dropping only the Python model. The tool and its database handle stay
// intact, so a later run that needs the model gets a TypeError and not a dangling pointer.
int CheckerClear(PyObject* self) {
  auto* c = nb::inst_ptr<PyQueryChecker>(self);
  if (c->py_llm) c->py_llm->Clear();
  return 0;
}

PyType_Slot kCheckerSlots[] = {{Py_tp_traverse, reinterpret_cast<void*>(CheckerTraverse)},
                               {Py_tp_clear, reinterpret_cast<void*>(CheckerClear)},
                               {0, nullptr}};

// Creates an exception class in this module, subclass of base.
nb::object NewException(nb::module_& m, const char* name, PyObject* base, const char* doc) {
  // Python splits this dotted name at the last dot to set the class's __module__, so it has to
  // match the import path of this module.
  std::string qualified = std::string("orvaneai.query_flow.custom_sql.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
  if (!cls) throw nb::python_error();
  // The call returned a new reference; steal takes it over without adding another, and the module
  // attribute then holds its own.
  nb::object obj = nb::steal(cls);
  m.attr(name) = obj;
  return obj;
}

// The tree has the shape Python's DB-API (PEP 249) lays down, and a base must exist before its
// subclasses. Catching DatabaseError covers IntegrityError but not InterfaceError, which sits
// directly under Error; Warning lies outside Error altogether.
void BindErrors(nb::module_& m) {
  nb::object error = NewException(m, "Error", PyExc_Exception, "Base class of the database errors.");
  NewException(m, "Warning", PyExc_Exception, "A database warning.");
  NewException(m, "InterfaceError", error.ptr(), "The database interface itself failed.");
  nb::object db_error = NewException(m, "DatabaseError", error.ptr(),
                                     "The database reported an error; the text is its own message.");
  NewException(m, "OperationalError", db_error.ptr(),
               "The connection failed or broke, or a statement ran past its time limit.");
  NewException(m, "ProgrammingError", db_error.ptr(), "The statement is wrong (syntax, unknown names, several statements).");
  NewException(m, "IntegrityError", db_error.ptr(), "A constraint would be broken.");
  NewException(m, "DataError", db_error.ptr(), "A value is out of range or malformed.");
  NewException(m, "InternalError", db_error.ptr(), "The database refused the statement in its current state (for example read-only).");
  NewException(m, "NotSupportedError", db_error.ptr(), "The database or driver does not support this.");
}

void BindDatabase(nb::module_& m) {
  nb::class_<PyDatabase>(m, "CustomSQLDatabase",
                         "A kept connection to a SQL database, read-only by default.")
      .def_static(
          "from_uri",
          [](const std::string& uri, bool read_only, bool single_statement, double statement_timeout_seconds,
             int connect_timeout_seconds, bool reconnect, int sample_rows_in_table_info,
             double schema_cache_ttl_seconds, int schema_token_budget, int sample_value_max_chars,
             const std::string& schema, std::optional<std::string> odbc_driver, long max_result_rows,
             long max_result_bytes, int shortlist_token_budget,
             int shortlist_size, int shortlist_join_hits, int shortlist_join_max, int sample_connections,
             int sample_tables_per_connection, int sample_tables_per_batch) {
            // Arguments reach the lambda by position, so its parameters and the argument list
            // below must keep the same order. Many neighbours are int, and swapping two of them
            // would still compile. Each parameter except odbc_driver always overwrites its
            // setting, so a default changed in DatabaseSettings shows up in Python only where the
            // list below reads it from DatabaseSettings{}.
            DatabaseSettings s;
            s.read_only = read_only;
            s.single_statement = single_statement;
            s.statement_timeout_seconds = statement_timeout_seconds;
            s.connect_timeout_seconds = connect_timeout_seconds;
            s.reconnect = reconnect;
            s.sample_rows_in_table_info = sample_rows_in_table_info;
            s.schema_cache_ttl_seconds = schema_cache_ttl_seconds;
            s.schema_token_budget = schema_token_budget;
            s.sample_value_max_chars = sample_value_max_chars;
            s.schema = schema;
            // None keeps the driver that DatabaseSettings itself starts with.
            if (odbc_driver) s.odbc_driver = *odbc_driver;
            s.max_result_rows = max_result_rows;
            s.max_result_bytes = max_result_bytes;
            s.shortlist_token_budget = shortlist_token_budget;
            s.shortlist_size = shortlist_size;
            s.shortlist_join_hits = shortlist_join_hits;
            s.shortlist_join_max = shortlist_join_max;
            s.sample_connections = sample_connections;
            s.sample_tables_per_connection = sample_tables_per_connection;
            s.sample_tables_per_batch = sample_tables_per_batch;
            std::shared_ptr<Database> db;
            {
              // Opening may block on the network, so it runs inside the wait, using C++ values
              // only. The wrapper is returned after the block has ended, when Python objects may
              // be made again.
              orvane::py::HostWait wait;
              db = Database::Open(uri, std::move(s));
            }
            return PyDatabase{std::move(db)};
          },
          "uri"_a, nb::kw_only(), "read_only"_a = true, "single_statement"_a = true,
          "statement_timeout_seconds"_a = 30.0, "connect_timeout_seconds"_a = 10, "reconnect"_a = true,
          "sample_rows_in_table_info"_a = 3, "schema_cache_ttl_seconds"_a = 300.0,
          "schema_token_budget"_a = 20000, "sample_value_max_chars"_a = 100, "schema"_a = "",
          "odbc_driver"_a = nb::none(), "max_result_rows"_a = 1000, "max_result_bytes"_a = 1000000,
          "shortlist_token_budget"_a = DatabaseSettings{}.shortlist_token_budget,
          "shortlist_size"_a = DatabaseSettings{}.shortlist_size,
          "shortlist_join_hits"_a = DatabaseSettings{}.shortlist_join_hits,
          "shortlist_join_max"_a = DatabaseSettings{}.shortlist_join_max,
          "sample_connections"_a = DatabaseSettings{}.sample_connections,
          "sample_tables_per_connection"_a = DatabaseSettings{}.sample_tables_per_connection,
          "sample_tables_per_batch"_a = DatabaseSettings{}.sample_tables_per_batch,
          "Opens a handle from dialect[+driver]://user:password@host:port/database (or sqlite:///path).")
      .def_prop_ro("dialect", [](const PyDatabase& d) { return std::string(d.db->dialect_name()); })
      .def(
          "run",
          [](const PyDatabase& d, const std::string& command, const std::string& fetch, bool include_columns) {
            // The call guard spans just this body: nanobind converts the arguments before it and
            // the result after it. Code added here must not touch Python objects.
            return d.db->Run(command, fetch, include_columns);
          },
          "command"_a, "fetch"_a = "all", "include_columns"_a = false, nb::call_guard<orvane::py::HostWait>(),
          "Runs one statement and returns its rows as Python prints them; '' for none.")
      .def(
          "get_usable_table_names", [](const PyDatabase& d) { return d.db->TableNames(); },
          nb::call_guard<orvane::py::HostWait>())
      .def(
          "get_table_info",
          [](const PyDatabase& d, std::optional<std::vector<std::string>> names) {
            // None stands for all usable tables, while an empty list is taken literally and gives
            // the tool an empty string. The names are joined into the comma-separated form the
            // tool takes, so ["a", "b"] becomes "a,b". Going through a temporary SchemaInfoTool on
            // the same handle gives the same text as the tool bound below.
            std::vector<std::string> list = names ? *names : d.db->TableNames();
            std::string joined;
            for (const auto& n : list) joined += (joined.empty() ? "" : ",") + n;
            return orvane::sql::SchemaInfoTool(d.db).Run(joined);
          },
          "table_names"_a = nb::none(), nb::call_guard<orvane::py::HostWait>())
      .def(
          "shortlist_tables",
          [](const PyDatabase& d, const std::string& question,
             std::optional<std::vector<std::string>> candidates) -> std::optional<std::vector<std::string>> {
            // Only None is widened to all usable tables; an empty candidates list is passed on as
            // it is. An empty optional from ShortlistFor becomes None in Python.
            return orvane::shortlist::ShortlistFor(d.db, question, candidates ? *candidates : d.db->TableNames());
          },
          "question"_a, "candidates"_a = nb::none(), nb::call_guard<nb::gil_scoped_release>(),
          "The tables the picker and the rewrite would be shown for this question (of candidates, default "
          "all), or None when the schema of all tables fits shortlist_token_budget.")
      .def(
          "refresh_schema", [](const PyDatabase& d) { d.db->Refresh(); },
          "Forgets the cached catalogue and sample rows.")
      .def("__orvane_core__",
           [](const PyDatabase& d, const std::string& kind) -> nb::object {
             // Lets other extension modules share this Database instead of opening their own. An
             // unknown kind gives None, not an exception.
             if (kind != kSqlDatabase) return nb::none();
             return orvane::py::MakeCoreCapsule(d.db, kSqlDatabase);
           })
      .def("__repr__", [](const PyDatabase& d) {
        return std::string("<CustomSQLDatabase dialect=") + d.db->dialect_name() + ">";
      });
}

void BindTools(nb::module_& m) {
  using orvane::sql::QueryCheckerTool;
  using orvane::sql::SchemaInfoTool;
  using orvane::sql::TableListTool;
  // The tools are built by placement new in storage nanobind has already allocated, and
  // DatabaseFrom refuses a wrong db before the constructor runs. Reading db makes a new Python
  // wrapper each time, so "tool.db is db" is False although both share one Database.
  nb::class_<TableListTool>(m, "TableListTool", "Lists the usable tables, joined by ', '.")
      .def("__init__", [](TableListTool* t, nb::handle db) { new (t) TableListTool(DatabaseFrom(db)); }, "db"_a)
      .def("run", &TableListTool::Run, nb::call_guard<orvane::py::HostWait>())
      .def_prop_ro("db", [](const TableListTool& t) { return PyDatabase{t.db()}; });
  nb::class_<SchemaInfoTool>(m, "SchemaInfoTool", "Schema text (CREATE TABLE and sample rows) of named tables.")
      .def("__init__", [](SchemaInfoTool* t, nb::handle db) { new (t) SchemaInfoTool(DatabaseFrom(db)); }, "db"_a)
      .def("run", &SchemaInfoTool::Run, "table_names"_a, nb::call_guard<orvane::py::HostWait>())
      .def_prop_ro("db", [](const SchemaInfoTool& t) { return PyDatabase{t.db()}; });
  // run releases the GIL for the database work, and PyChatModel::Invoke takes it back around the
  // call to a Python model.
  nb::class_<PyQueryChecker>(m, "QueryCheckerTool",
                             "Has the database compile a query; asks the model to correct a rejected one.",
                             nb::type_slots(kCheckerSlots))
      .def(
          "__init__",
          [](PyQueryChecker* t, nb::handle db, nb::handle llm) {
            // A model with a core handle is used directly, without a Python call in between. Any
            // other object is wrapped, and only the presence of invoke is checked here; what it
            // returns is checked at each call.
            auto core = orvane::py::CoreObjectFrom<orvane::llm::ChatModel>(llm, "chat_model");
            std::shared_ptr<PyChatModel> py_llm;
            if (!core) {
              if (!nb::hasattr(llm, "invoke"))
                throw orvane::TypeError("llm must be a chat model (an object with invoke(text))");
              py_llm = std::make_shared<PyChatModel>(nb::borrow(llm));
              core = py_llm;
            }
            // Both members get the same PyChatModel, so what the collector visits and clears
            // through py_llm is exactly what the tool calls. DatabaseFrom runs after the llm
            // checks, so if both arguments are wrong the error is about llm.
            new (t) PyQueryChecker{std::make_shared<QueryCheckerTool>(DatabaseFrom(db), core), py_llm};
          },
          "db"_a, "llm"_a)
      .def(
          "run", [](const PyQueryChecker& t, const std::string& query) { return t.tool->Run(query); }, "query"_a,
          nb::call_guard<orvane::py::HostWait>())
      .def_prop_ro("db", [](const PyQueryChecker& t) { return PyDatabase{t.tool->db()}; });
}

}  // namespace

// The tools hand out CustomSQLDatabase objects from their db property, so that class has to be
// registered before such a property is read.
NB_MODULE(custom_sql, m) {
  orvane::py::InitModule(m);
  BindErrors(m);
  BindDatabase(m);
  BindTools(m);
}
