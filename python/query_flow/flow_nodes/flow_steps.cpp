// The flow's table, rewrite and SQL steps as Python classes over core steps.
// Each keeps the collaborators the flow names as attributes (db, model,
// tool, template, dialect); invoke runs the core step, on a plain dict from
// a host or directly inside a run.
#include "query_flow/flow_nodes/flow_steps.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "common/host_cancel.h"
#include "common/convert.h"
#include "common/core_callable.h"
#include "common/core_object.h"
#include "common/errors.h"
#include "common/module_parts.h"
#include "flow/output_records.h"
#include "flow/rewrite_query.h"
#include "flow/sql_check_execution.h"
#include "flow/sql_generation.h"
#include "flow/table_selection.h"

namespace orvane::py {

namespace {

// Gives each core step a Python face. A constructor first unwraps the db and model arguments into
// core objects, builds the core step from them, then makes the Python tools, bound models and
// templates that are exposed as read-only attributes. Running goes through AsStep, which wraps the
// core Invoke, while prompt previews go through MessagesFrom. Bind must store the module handle
// and attach the record types before a step is constructed, because constructors look up classes
// and records on that module by name.
std::string TypeName(nb::handle h) { return nb::cast<std::string>(nb::type_name(h.type())); }

// Lets the constructor lambdas reach the module long after Bind has returned. The handle is null
// until Bind assigns it, and nb::handle owns no reference, so this does not keep the module alive.
nb::handle& Module() {
  static nb::handle m;
  return m;
}

// Runs a prompt builder of a core step on a plain dict.
template <class F>
nb::object MessagesFrom(nb::handle state, F&& build) {
  // The dict is converted into a local Map up front, so the builder reads C++ values and the
  // caller's dict is left alone. The view below points at this Map, which therefore has to outlive
  // it.
  Map values = ToMap(state, "state");
  graph::MapStateView view(&values, nullptr);
  // Declared outside the inner block so the result survives the end of the wait.
  std::vector<llm::Message> messages;
  {
    // The wait spans only the core call. Work on Python objects stays outside it: ToMap runs
    // before, and the cast to a Python list after.
    orvane::py::HostWait wait;
    messages = build(view);
  }
  return nb::cast(messages);
}

// The core object does the work, and the tool is there for Python callers to read. AsStep's
// closure copies the shared_ptr, so a step already handed out keeps the core alive even after this
// wrapper is gone.
struct PyTableNamesLookup {
  std::shared_ptr<flow::TableNamesLookup> core;
  nb::object tool;
  std::shared_ptr<graph::StepFn> AsStep() const { return StepOf(core); }
};

struct PyRelevantTableNames {
  std::shared_ptr<flow::RelevantTableNames> core;
  // This model is what with_structured_output returned, not the object the caller passed in.
  nb::object model, template_;
  std::shared_ptr<graph::StepFn> AsStep() const { return StepOf(core); }
};

struct PyRelevantSchemas {
  std::shared_ptr<flow::RelevantSchemas> core;
  nb::object tool;
  std::shared_ptr<graph::StepFn> AsStep() const { return StepOf(core); }
};

struct PyRewriteQuery {
  std::shared_ptr<flow::RewriteQuery> core;
  nb::object model, tool, template_;
  std::shared_ptr<graph::StepFn> AsStep() const { return StepOf(core); }
};

struct PySQLGeneration {
  std::shared_ptr<flow::SQLGeneration> core;
  nb::object model, generate_template, correct_template;
  std::shared_ptr<graph::StepFn> AsStep() const { return StepOf(core); }
};

struct PySQLSyntaxChecker {
  std::shared_ptr<flow::SQLSyntaxChecker> core;
  nb::object tool;
  std::shared_ptr<graph::StepFn> AsStep() const { return StepOf(core); }
};

struct PySQLExecution {
  std::shared_ptr<flow::SQLExecution> core;
  // The caller's own db object, held by reference count, unlike the other wrappers, which keep a
  // tool built from it.
  nb::object db;
  std::shared_ptr<graph::StepFn> AsStep() const { return StepOf(core); }
};

// The Python module is imported when a step is constructed, not when the extension loads, so an
// import failure surfaces from the step's constructor. Suits tools whose constructor takes the db
// alone.
nb::object CustomSqlTool(const char* name, nb::handle db) {
  return nb::module_::import_("orvaneai.query_flow.custom_sql").attr(name)(db);
}

void Bind(nb::module_& m) {
  Module() = m;
  // RecordTypeObject reads Field and RecordType off the module, so both must already be defined
  // there when Bind runs. The attribute names set here must match the strings the constructors
  // give to BindRecord.
  m.attr("RelevantTablesOutput") = RecordTypeObject(m, flow::RelevantTablesOutput());
  m.attr("RewriteQueryOutput") = RecordTypeObject(m, flow::RewriteQueryOutput());
  m.attr("SQLQueryInput") = RecordTypeObject(m, flow::SQLQueryInput());

  {
    nb::class_<PyTableNamesLookup> cls(m, "TableNamesLookup",
                                       "Lists every usable table of the database.");
    cls.def("__init__",
            [](PyTableNamesLookup* self, nb::handle db) {
              // nanobind passes uninitialised storage, hence the placement new. Braced
              // initialisers run left to right, so a wrong db raises its TypeError before the tool
              // is imported or built.
              new (self) PyTableNamesLookup{std::make_shared<flow::TableNamesLookup>(CoreDatabase(db)),
                                            CustomSqlTool("TableListTool", db)};
            },
            nb::arg("db").none())
        .def_ro("tool", &PyTableNamesLookup::tool);
    AddStepMethods(cls);
  }
  {
    nb::class_<PyRelevantTableNames> cls(m, "RelevantTableNames",
                                         "Has the model pick the tables relevant to the question.");
    cls.def("__init__",
            [](PyRelevantTableNames* self, nb::handle db, nb::handle model) {
              // Built before anything else so that both arguments are checked before
              // with_structured_output is called on the model. C++ leaves the order of the two
              // checks open, so with two wrong arguments either error may be the one reported.
              auto core = std::make_shared<flow::RelevantTableNames>(CoreDatabase(db), CoreChatModel(model));
              new (self) PyRelevantTableNames{core, BindRecord(Module(), model, "RelevantTablesOutput"),
                                              PythonChatTemplate(Module(), flow::RelevantTableNames::MakeTemplate())};
            },
            nb::arg("db").none(), nb::arg("model").none())
        .def_prop_ro("dialect", [](const PyRelevantTableNames& s) { return s.core->dialect(); })
        .def_ro("model", &PyRelevantTableNames::model)
        .def_ro("template", &PyRelevantTableNames::template_)
        .def("generate_prompt", [](const PyRelevantTableNames& s, nb::handle state) {
          // Capturing s by reference works because MessagesFrom calls the builder before it
          // returns and does not store it.
          return MessagesFrom(state, [&](graph::StateView& v) { return s.core->GeneratePrompt(v); });
        }, nb::arg("state"));
    AddStepMethods(cls);
  }
  {
    nb::class_<PyRelevantSchemas> cls(m, "RelevantSchemas",
                                      "Fetches the schema text of the relevant tables.");
    cls.def("__init__",
            [](PyRelevantSchemas* self, nb::handle db) {
              new (self) PyRelevantSchemas{std::make_shared<flow::RelevantSchemas>(CoreDatabase(db)),
                                           CustomSqlTool("SchemaInfoTool", db)};
            },
            nb::arg("db").none())
        .def_ro("tool", &PyRelevantSchemas::tool);
    AddStepMethods(cls);
  }
  {
    nb::class_<PyRewriteQuery> cls(m, "RewriteQuery",
                                   "Has the model restate the question against every table's schema.");
    cls.def("__init__",
            [](PyRewriteQuery* self, nb::handle db, nb::handle model) {
              auto core = std::make_shared<flow::RewriteQuery>(CoreDatabase(db), CoreChatModel(model));
              // Initialisers are matched to fields by position: model, tool, template_. All three
              // are nb::object, so swapping two would still compile and only show up as wrong
              // attributes in Python.
              new (self) PyRewriteQuery{core, BindRecord(Module(), model, "RewriteQueryOutput"),
                                        CustomSqlTool("SchemaInfoTool", db),
                                        PythonChatTemplate(Module(), flow::RewriteQuery::MakeTemplate())};
            },
            nb::arg("db").none(), nb::arg("model").none())
        .def_ro("model", &PyRewriteQuery::model)
        .def_ro("tool", &PyRewriteQuery::tool)
        .def_ro("template", &PyRewriteQuery::template_)
        .def("generate_prompt", [](const PyRewriteQuery& s, nb::handle state) {
          return MessagesFrom(state, [&](graph::StateView& v) { return s.core->GeneratePrompt(v); });
        }, nb::arg("state"));
    AddStepMethods(cls);
  }
  {
    nb::class_<PySQLGeneration> cls(m, "SQLGeneration",
                                    "Has the model write a SQL query, or correct the ones that failed.");
    cls.def("__init__",
            [](PySQLGeneration* self, nb::handle db, nb::handle model) {
              auto core = std::make_shared<flow::SQLGeneration>(CoreDatabase(db), CoreChatModel(model));
              // Same positional rule here: the generate template must come before the correct one,
              // as in the struct.
              new (self) PySQLGeneration{core, BindRecord(Module(), model, "SQLQueryInput"),
                                         PythonChatTemplate(Module(), flow::SQLGeneration::MakeGenerateTemplate()),
                                         PythonChatTemplate(Module(), flow::SQLGeneration::MakeCorrectTemplate())};
            },
            nb::arg("db").none(), nb::arg("model").none())
        .def_prop_ro("dialect", [](const PySQLGeneration& s) { return s.core->dialect(); })
        .def_ro("model", &PySQLGeneration::model)
        .def_ro("generate_template", &PySQLGeneration::generate_template)
        .def_ro("correct_template", &PySQLGeneration::correct_template)
        .def("generate_messages", [](const PySQLGeneration& s, nb::handle state) {
          return MessagesFrom(state, [&](graph::StateView& v) { return s.core->GenerateMessages(v); });
        }, nb::arg("state"));
    AddStepMethods(cls);
  }
  {
    nb::class_<PySQLSyntaxChecker> cls(m, "SQLSyntaxChecker",
                                       "Puts the query checker's version in the newest query's place.");
    cls.def("__init__",
            [](PySQLSyntaxChecker* self, nb::handle db, nb::handle model) {
              auto core = std::make_shared<flow::SQLSyntaxChecker>(CoreDatabase(db), CoreChatModel(model));
              // This tool also needs the model, so CustomSqlTool, which passes only the db, does
              // not fit. It receives the caller's model as it came, with no record bound to it.
              nb::object tool = nb::module_::import_("orvaneai.query_flow.custom_sql")
                                    .attr("QueryCheckerTool")(db, model);
              new (self) PySQLSyntaxChecker{core, tool};
            },
            nb::arg("db").none(), nb::arg("model").none())
        .def_ro("tool", &PySQLSyntaxChecker::tool);
    AddStepMethods(cls);
  }
  {
    nb::class_<PySQLExecution> cls(m, "SQLExecution",
                                   "Runs the newest query and records its rows, \"None\" or the error.");
    cls.def("__init__",
            [](PySQLExecution* self, nb::handle db) {
              new (self) PySQLExecution{std::make_shared<flow::SQLExecution>(CoreDatabase(db)), nb::borrow(db)};
            },
            nb::arg("db").none())
        .def_ro("db", &PySQLExecution::db);
    AddStepMethods(cls);
  }
}

const ModulePart kPart(50, &Bind);

}  // namespace

// Throws rather than returning null, so callers can use the result unchecked. Passing a str as db
// gives "db must be a CustomSQLDatabase, not str".
std::shared_ptr<sql::Database> CoreDatabase(nb::handle db, const char* what) {
  auto core = CoreObjectFrom<sql::Database>(db, "sql_database");
  if (!core) throw TypeError(std::string(what) + " must be a CustomSQLDatabase, not " + TypeName(db));
  return core;
}

std::shared_ptr<llm::ChatModel> CoreChatModel(nb::handle model, const char* what) {
  auto core = CoreObjectFrom<llm::ChatModel>(model, "chat_model");
  if (!core) throw TypeError(std::string(what) + " must be a chat model, not " + TypeName(model));
  return core;
}

// Rebuilds the template through the Python classes, keeping message order. Every role other than
// "system" becomes a UserMessageTemplate, so a core template with, say, an assistant message would
// lose that role here.
nb::object PythonChatTemplate(nb::handle module, const tmpl::ChatTemplate& t) {
  nb::list messages;
  for (const auto& mt : t.messages()) {
    nb::object role_class = module.attr(mt.role == "system" ? "SystemMessageTemplate" : "UserMessageTemplate");
    // The source text is parsed again on the Python side, so its format has to travel with it, or
    // placeholders could be read under a different syntax.
    messages.append(role_class.attr("from_template")(
        mt.text.source(), nb::arg("template_format") = std::string(tmpl::TemplateFormatName(mt.text.format()))));
  }
  return module.attr("ChatPromptTemplate").attr("from_messages")(messages);
}

nb::object RecordTypeObject(nb::handle module, const llm::RecordType& r) {
  nb::list fields;
  nb::object field = module.attr("Field");
  for (const auto& f : r.fields()) {
    std::string type(llm::FieldTypeName(f.type));
    // Tests whether a default is present, not its value, so a default of zero or an empty string
    // is still passed on. Without one the keyword is left out entirely, since passing None would
    // itself look like a default.
    if (f.default_value)
      fields.append(field(f.name, type, f.description, nb::arg("default") = ToPython(*f.default_value)));
    else
      fields.append(field(f.name, type, f.description));
  }
  return module.attr("RecordType")(r.name(), fields);
}

// The record is looked up at call time and must already be on the module, otherwise the attribute
// lookup raises. The model needs no particular class, only a with_structured_output method.
nb::object BindRecord(nb::handle module, nb::handle model, const char* record_name) {
  return model.attr("with_structured_output")(module.attr(record_name));
}

}  // namespace orvane::py
