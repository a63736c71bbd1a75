// QueryFlow: one database handle and two deployment settings records (or one
// OpenAI-compatible service) made
// into a ready question-answering flow. It builds the five chat models, the
// table picker and the step objects (all core steps), compiles the graph
// once, and runs questions through it without Python between the steps.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/console.h"
#include "common/errors.h"
#include "common/module_parts.h"
#include "settings/azure_deployment.h"

namespace nb = nanobind;

namespace orvane::py {
namespace {

// Every chat model of the flow samples the same way.
constexpr int kTemperature = 0;
// Goes into model_kwargs in Construct, not in as a keyword of its own the way the temperature
// does.
constexpr double kTopP = 0.95;

// Called while a flow is built rather than when the extension loads, so binding the class does not
// pull in the modules the flow is made of. Repeated calls get the module Python already holds.
nb::object Import(const char* name) { return nb::module_::import_(name); }

// The keys openai_service takes: the three it needs, then the optional ones
// passed on to every chat model.
constexpr const char* kServiceRequired[] = {"base_url", "api_key", "model"};
// Both uses of this list matter: CheckedService accepts these names and the model lambda in
// Construct forwards them. A name added here becomes a keyword argument of all five chat models,
// but does not reach the table picker.
constexpr const char* kServiceOptional[] = {"timeout", "max_retries"};

// Calls Python's own dict(), so the result is a new dict even when v already is one, and any
// object dict() accepts will do. The copy is shallow: callers can change its keys without touching
// what the user passed, but the values are shared.
nb::dict AsDict(nb::handle v) { return nb::borrow<nb::dict>(nb::module_::import_("builtins").attr("dict")(v)); }

// Missing means None or the empty text. Text made of blanks, 0 and False count as given.
bool IsMissing(nb::handle v) { return v.is_none() || (PyUnicode_Check(v.ptr()) && PyUnicode_GetLength(v.ptr()) == 0); }

// openai_service as a dict with every required key and no unknown one.
nb::dict CheckedService(nb::handle openai_service) {
  // The str test is needed because PyMapping_Check is also true for text, which supports
  // subscripts.
  if (!PyMapping_Check(openai_service.ptr()) || PyUnicode_Check(openai_service.ptr()))
    throw TypeError("openai_service must be a dict of base_url, api_key and model, not " +
                    nb::cast<std::string>(nb::type_name(openai_service.type())));
  nb::dict service = AsDict(openai_service);
  // Unknown keys are gathered before anything is thrown, so one message names them all: with the
  // extra keys url and token the text grows from 'url' to 'url', 'token'. Keys pass through str(),
  // so a key that is not text is reported rather than failing the cast.
  std::string unknown;
  for (auto [k, v] : service) {
    std::string key = nb::cast<std::string>(nb::str(k));
    bool known = false;
    for (const char* name : kServiceRequired) known = known || key == name;
    for (const char* name : kServiceOptional) known = known || key == name;
    if (!known) unknown += (unknown.empty() ? "'" : ", '") + key + "'";
  }
  // Comes before the test for missing keys, so a misspelt apikey is reported as unknown instead of
  // as a missing api_key, which points the user to the actual slip.
  if (!unknown.empty())
    throw ValueError("openai_service: unknown key " + unknown +
                     " (it takes base_url, api_key, model, and optionally timeout and max_retries)");
  // Stops at the first gap, in the order of kServiceRequired. contains() goes first because
  // subscripting an absent key would raise a KeyError instead of this message. The optional keys
  // are not looked at: a timeout of None passes and is forwarded as None.
  for (const char* key : kServiceRequired)
    if (!service.contains(key) || IsMissing(service[key]))
      throw ValueError(std::string("openai_service: \"") + key + "\" is missing (it needs base_url, api_key and model)");
  return service;
}

// The fields of a deployment record, with the environment variables it
// takes its defaults from named for every field left empty.
nb::dict CheckedDeployment(nb::handle config, const char* which, const settings::DeploymentVariables& vars) {
  nb::dict fields = AsDict(config);
  // Pairs each field the chat model needs with the environment variable that feeds it, so that the
  // error below can name the variable the user has to set. The names come from vars because the
  // two deployments read different variables.
  const std::pair<const char*, std::string_view> kFields[] = {{"azure_endpoint", vars.azure_endpoint},
                                                              {"api_key", vars.api_key},
                                                              {"api_version", vars.api_version},
                                                              {"azure_deployment", vars.azure_deployment}};
  // Gathers every gap into one message. A record lacking api_key and api_version yields two
  // entries joined by a comma, each the variable's name followed by the field in brackets.
  std::string missing;
  for (const auto& [field, variable] : kFields)
    if (!fields.contains(field) || IsMissing(fields[field]))
      missing += (missing.empty() ? "" : ", ") + std::string(variable) + " (" + field + ")";
  if (!missing.empty())
    throw ValueError(std::string("QueryFlow: the ") + which + " chat-model settings lack " + missing +
                     ". Set them in the environment or in a .env file in the working directory or above it "
                     "(read when orvaneai.settings is first imported), pass them to " + which +
                     "(azure_endpoint=..., api_key=..., api_version=..., azure_deployment=...), or give "
                     "openai_service={'base_url': ..., 'api_key': ..., 'model': ...} instead.");
  // The whole record is returned, not just the four checked fields. Whatever else it holds also
  // becomes a keyword argument of the chat model.
  return fields;
}

// Builds the flow's attributes on `self` (a Python object of the QueryFlow
// class), in the order the flow defines them. Without openai_service the
// two deployment records serve the chat calls; a record left out is the
// settings module's default (the CHAT_* variables).
void Construct(nb::handle self, nb::handle custom_sql_db, nb::handle config_35, nb::handle config_4,
               nb::handle analysis_limits, nb::handle openai_service) {
  // The classes and functions used below are looked up in these modules each time a flow is
  // constructed, so a replacement put into a module beforehand takes effect.
  nb::object flow_nodes = Import("orvaneai.query_flow.flow_nodes");
  nb::object query_flow = Import("orvaneai.query_flow.query_flow");
  nb::object base = Import("orvaneai.function_calling.base");

  // Azure deployments by default; one OpenAI-compatible service for all
  // five models when openai_service is given.
  bool openai = !openai_service.is_none();
  // With a service the two field dicts stay empty, and the model lambda does not read them.
  // picker_config starts out null; both branches must set it before the picker is built.
  nb::dict service, fields_35, fields_4;
  nb::object picker_config;
  if (openai) {
    service = CheckedService(openai_service);
    // The picker gets a fresh dict with the three required keys alone, so timeout and max_retries
    // do not appear in its config.
    nb::dict picker_service;
    for (const char* key : kServiceRequired) picker_service[key] = service[key];
    picker_config = picker_service;
  } else {
    // Imported in this branch alone: a flow over an OpenAI-compatible service does not need the
    // settings module here, nor any deployment variables.
    nb::object settings_module = Import("orvaneai.settings");
    nb::object c35 = config_35.is_none() ? settings_module.attr("AzureOpenAIChat35")() : nb::borrow(config_35);
    nb::object c4 = config_4.is_none() ? settings_module.attr("AzureOpenAIChat4")() : nb::borrow(config_4);
    // Both records are checked before the first attribute is set, so incomplete settings raise
    // before self has been changed. Both are needed, since the SQL generation model uses the
    // second one and the other four models use the first.
    fields_35 = CheckedDeployment(c35, "AzureOpenAIChat35", settings::kChat35Variables);
    fields_4 = CheckedDeployment(c4, "AzureOpenAIChat4", settings::kChat4Variables);
    // The picker receives the record object itself, not the dict copy made for the check.
    picker_config = c35;
  }

  // From here on the order counts: _compile_graph, called at the end, reads db, analysis_limits,
  // graph, the models and the picker back from self, and an attribute not yet set would raise an
  // AttributeError.
  nb::setattr(self, "db", custom_sql_db);
  nb::setattr(self, "analysis_limits", analysis_limits);
  nb::setattr(self, "graph", query_flow.attr("StateGraph")(query_flow.attr("SQLState")));
  nb::setattr(self, "runnable_config", query_flow.attr("_config_graph")());

  // Builds one chat model from either source. Each call fills its own kwargs and model_kwargs
  // dicts, so the models do not share them. In service mode the fields argument is ignored and the
  // five models differ in max_tokens alone.
  auto model = [&](nb::dict fields, int max_tokens) {
    nb::dict kwargs;
    if (openai) {
      // The service's api_key changes its name on the way: the model class is given it as
      // openai_api_key.
      kwargs["openai_api_key"] = service["api_key"];
      kwargs["model"] = service["model"];
      kwargs["base_url"] = service["base_url"];
      for (const char* key : kServiceOptional)
        if (service.contains(key)) kwargs[key] = service[key];
    } else {
      for (auto [k, v] : fields) kwargs[k] = v;
    }
    // Set after the connection fields so that the flow's values win. A deployment record that
    // carries a temperature of 1 still gives a model with temperature 0, and its own max_tokens or
    // model_kwargs is replaced too.
    kwargs["max_tokens"] = max_tokens;
    kwargs["temperature"] = kTemperature;
    nb::dict model_kwargs;
    model_kwargs["top_p"] = kTopP;
    kwargs["model_kwargs"] = model_kwargs;
    return flow_nodes.attr(openai ? "OpenAIChatModel" : "AzureChatModel")(**kwargs);
  };
  // Despite its name, this model is handed to the SQL syntax checker in CompileGraph; the table
  // picker works from picker_config. Changing the limit of 8192 here therefore affects the syntax
  // check.
  nb::setattr(self, "relevant_tables_model", model(fields_35, 8192));
  nb::setattr(self, "sql_generation_model", model(fields_4, 4096));
  nb::setattr(self, "response_model", model(fields_35, 4096));
  nb::setattr(self, "pandas_code_model", model(fields_35, 8192));
  // Shared by two steps, the query rewriter and the analysis-code executor, so a change to it
  // reaches both.
  nb::setattr(self, "pandas_ai_model", model(fields_35, 8192));
  nb::setattr(self, "relevant_table_picker",
              base.attr("RelevantTablePicker")(nb::arg("config") = picker_config, nb::arg("db") = custom_sql_db));
  // Must stay last. It goes through the Python attribute, so a subclass can override
  // _compile_graph. Since invoke runs the graph stored here, assigning another model to self later
  // does not alter the steps already compiled.
  nb::setattr(self, "compiled_graph", self.attr("_compile_graph")(self.attr("runnable_config")));
}

// Creates the step objects from the attributes Construct has set, files them under their node
// names, and lets wire_query_flow connect them. It works on the StateGraph stored in self, not on
// a new one.
nb::object CompileGraph(nb::handle self, nb::handle runnable_config) {
  (void)runnable_config;  // runs take the configuration from invoke
  nb::object fn = Import("orvaneai.query_flow.flow_nodes");
  nb::object db = self.attr("db");
  nb::dict steps;
  // This step and the two error handlers are passed as plain functions; the other steps are
  // objects that hold a database handle, a model or both.
  steps["init_node"] = fn.attr("initialisation");
  steps["table_names_lookup_node"] = fn.attr("TableNamesLookup")(nb::arg("db") = db);
  steps["relevant_table_names_node"] = self.attr("relevant_table_picker");
  steps["relevant_schemas_node"] = fn.attr("RelevantSchemas")(nb::arg("db") = db);
  steps["sql_generation_node"] =
      fn.attr("SQLGeneration")(nb::arg("db") = db, nb::arg("model") = self.attr("sql_generation_model"));
  steps["rewrite_query_node"] =
      fn.attr("RewriteQuery")(nb::arg("db") = db, nb::arg("model") = self.attr("pandas_ai_model"));
  steps["sql_syntax_checker_node"] =
      fn.attr("SQLSyntaxChecker")(nb::arg("db") = db, nb::arg("model") = self.attr("relevant_tables_model"));
  steps["sql_execution_node"] = fn.attr("SQLExecution")(nb::arg("db") = db);
  steps["pandas_generator_node"] = fn.attr("PandasGenerator")(nb::arg("model") = self.attr("pandas_code_model"));
  // Stays empty when no limits were given, so PandasExecutor gets no limit keywords and falls back
  // on its own defaults. Otherwise each entry becomes a keyword argument; the names are not
  // checked here.
  nb::dict limits;
  nb::object given = self.attr("analysis_limits");
  if (!given.is_none()) limits = nb::borrow<nb::dict>(nb::module_::import_("builtins").attr("dict")(given));
  steps["pandas_executor_node"] =
      fn.attr("PandasExecutor")(nb::arg("model") = self.attr("pandas_ai_model"), **limits);
  steps["final_response_generation_node"] =
      fn.attr("GenerateResponse")(nb::arg("model") = self.attr("response_model"));
  steps["pandas_error_handler_node"] = fn.attr("handle_pandas_error");
  steps["sql_error_handler_node"] = fn.attr("handle_sql_error");
  nb::object graph = self.attr("graph");
  // The dict's keys are the link between the two functions: wire_query_flow finds each step under
  // its node name, so a renamed node has to be changed in both places.
  Import("orvaneai.query_flow.query_flow").attr("wire_query_flow")(graph, steps);
  return graph.attr("compile")();
}

// Any type other than "ascii" produces a PNG file. For "ascii" the drawing is printed and
// save_graph_path is not used.
void VisualizeGraph(nb::handle self, const std::string& visualization_type, nb::handle save_graph_path) {
  nb::object drawable = self.attr("compiled_graph").attr("get_graph")();
  if (visualization_type == "ascii") {
    drawable.attr("print_ascii")();
    return;
  }
  // Rendering comes before the file is opened. Opening with "wb" empties an existing file, so a
  // failed rendering leaves the earlier picture in place.
  nb::bytes png = nb::borrow<nb::bytes>(drawable.attr("draw_mermaid_png")("API"));
  // The renderer's answer was checked to be a PNG; it is saved as it came.
  nb::object path = nb::module_::import_("os").attr("fspath")(save_graph_path);
  nb::object f = nb::module_::import_("builtins").attr("open")(path, "wb");
  // Stands in for Python's with statement: the file is closed when the write fails as well, and
  // the write error then goes on to the caller.
  try {
    f.attr("write")(png);
  } catch (...) {
    f.attr("close")();
    throw;
  }
  // Kept outside the try block, so an error while flushing the last bytes reaches the caller and
  // does not trigger a second close.
  f.attr("close")();
}

void Bind(nb::module_& m) {
  // A plain Python class (instances take attributes as the flow defines
  // them), with its operations bound from here.
  nb::object type = nb::module_::import_("builtins").attr("type");
  nb::dict ns;
  ns["__doc__"] = "A ready question-answering flow over one database and two model deployments.";
  // A class made by calling type() would otherwise take its module name from whatever Python code
  // happens to be running.
  ns["__module__"] = "orvaneai.query_flow.query_flow";
  // Without a __dict__, instances accept just these names. An attribute newly set in Construct
  // must be added here too, or setattr raises an AttributeError. __weakref__ keeps weak references
  // to a flow possible.
  ns["__slots__"] = nb::make_tuple("db", "analysis_limits", "graph", "runnable_config", "relevant_tables_model",
                                   "sql_generation_model", "response_model", "pandas_code_model",
                                   "pandas_ai_model", "relevant_table_picker", "compiled_graph", "__weakref__");
  nb::object cls = type("QueryFlow", nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), ns);
  // The parameters are stated three times: in the nb::arg list, in the nb::sig text and in
  // __signature__ below. Change them together, or calls and help() will disagree.
  cls.attr("__init__") = nb::cpp_function(
      [](nb::handle self, nb::handle custom_sql_db, nb::handle config_35, nb::handle config_4,
         nb::handle analysis_limits, nb::handle openai_service) {
        Construct(self, custom_sql_db, config_35, config_4, analysis_limits, openai_service);
      },
      nb::is_method(), nb::arg("custom_sql_db"), nb::arg("config_35").none() = nb::none(),
      nb::arg("config_4").none() = nb::none(), nb::kw_only(),
      nb::arg("analysis_limits").none() = nb::none(), nb::arg("openai_service").none() = nb::none(),
      nb::sig("def __init__(self, custom_sql_db: orvaneai.query_flow.custom_sql.CustomSQLDatabase, "
              "config_35: orvaneai.settings.AzureOpenAIChat35 | None = None, "
              "config_4: orvaneai.settings.AzureOpenAIChat4 | None = None, *, "
              "analysis_limits: dict[str, float] | None = None, "
              "openai_service: dict[str, object] | None = None) -> None"),
      "config_35, config_4: the two Azure deployment records (default: the settings module's, from the "
      "CHAT_* variables). analysis_limits: keyword arguments for the analysis-code step's limits (wall_time_limit, "
      "cpu_time_limit, memory_limit, output_limit, file_size_limit). openai_service: "
      "{'base_url', 'api_key', 'model'} of an OpenAI-compatible server, optionally with 'timeout' "
      "(seconds) and 'max_retries', that then serves every chat call in place of the two Azure "
      "deployments (config_35/config_4 are then not used).");
  // inspect.signature cannot read a nanobind function; the class states
  // its constructor's signature itself, so inspect.signature(QueryFlow) and
  // help() show the parameters.
  nb::module_ inspect = nb::module_::import_("inspect");
  nb::object parameter = inspect.attr("Parameter");
  auto param = [&](const char* name, const char* kind, bool optional) {
    // Parameter.empty marks a parameter as required; None would show up as a real default.
    nb::object default_ = optional ? nb::none() : parameter.attr("empty");
    return parameter(name, parameter.attr(kind), nb::arg("default") = default_);
  };
  // self is left out, as inspect.signature shows a class by the arguments its caller passes.
  cls.attr("__signature__") = inspect.attr("Signature")(nb::make_tuple(
      param("custom_sql_db", "POSITIONAL_OR_KEYWORD", false), param("config_35", "POSITIONAL_OR_KEYWORD", true),
      param("config_4", "POSITIONAL_OR_KEYWORD", true), param("analysis_limits", "KEYWORD_ONLY", true),
      param("openai_service", "KEYWORD_ONLY", true)));
  cls.attr("_compile_graph") = nb::cpp_function(&CompileGraph, nb::is_method(), nb::arg("runnable_config"));
  // Read from the module at this moment, so _config_graph must already have been defined there
  // when Bind runs.
  cls.attr("_config_graph") = m.attr("_config_graph");
  // The configuration is read from self on each call, so assigning a new runnable_config affects
  // the next run without compiling again.
  cls.attr("invoke") = nb::cpp_function(
      [](nb::handle self, nb::handle inputs) {
        return self.attr("compiled_graph").attr("invoke")(inputs, self.attr("runnable_config"));
      },
      nb::is_method(), nb::arg("inputs"));
  cls.attr("visualize_graph") = nb::cpp_function(
      &VisualizeGraph, nb::is_method(), nb::arg("visualization_type") = "ascii",
      nb::arg("save_graph_path") = "graph_visualization.png");
  cls.attr("__repr__") = nb::cpp_function(
      [](nb::handle self) { return std::string("<QueryFlow over ") + nb::cast<std::string>(nb::repr(self.attr("db"))) + ">"; },
      nb::is_method());
  m.attr("QueryFlow") = cls;
}

const ModulePart kPart(20, &Bind);

}  // namespace
}  // namespace orvane::py
