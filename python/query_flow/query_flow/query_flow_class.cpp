// QueryFlow: one database handle and two deployment settings records made
// into a ready question-answering flow. It builds the five chat models, the
// table picker and the step objects (all core steps), compiles the graph
// once, and runs questions through it without Python between the steps.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/console.h"
#include "common/errors.h"
#include "common/module_parts.h"

namespace nb = nanobind;

namespace orvane::py {
namespace {

// Every chat model of the flow samples the same way.
constexpr int kTemperature = 0;
constexpr double kTopP = 0.95;

nb::object Import(const char* name) { return nb::module_::import_(name); }

// Builds the flow's attributes on `self` (a Python object of the QueryFlow
// class), in the order the flow defines them.
void Construct(nb::handle self, nb::handle custom_sql_db, nb::handle config_35, nb::handle config_4,
               nb::handle analysis_limits, nb::handle openai_service) {
  nb::object flow_nodes = Import("orvaneai.query_flow.flow_nodes");
  nb::object query_flow = Import("orvaneai.query_flow.query_flow");
  nb::object base = Import("orvaneai.function_calling.base");
  nb::object dict = nb::module_::import_("builtins").attr("dict");

  nb::dict fields_35 = nb::borrow<nb::dict>(dict(config_35));
  nb::dict fields_4 = nb::borrow<nb::dict>(dict(config_4));
  nb::setattr(self, "db", custom_sql_db);
  nb::setattr(self, "analysis_limits", analysis_limits);
  nb::setattr(self, "graph", query_flow.attr("StateGraph")(query_flow.attr("SQLState")));
  nb::setattr(self, "runnable_config", query_flow.attr("_config_graph")());

  // Azure deployments by default; one OpenAI-compatible service for all
  // five models when openai_service is given.
  bool openai = !openai_service.is_none();
  nb::dict service;
  if (openai) service = nb::borrow<nb::dict>(dict(openai_service));
  auto model = [&](nb::dict fields, int max_tokens) {
    nb::dict kwargs;
    if (openai) {
      kwargs["openai_api_key"] = service["api_key"];
      kwargs["model"] = service["model"];
      kwargs["base_url"] = service["base_url"];
    } else {
      for (auto [k, v] : fields) kwargs[k] = v;
    }
    kwargs["max_tokens"] = max_tokens;
    kwargs["temperature"] = kTemperature;
    nb::dict model_kwargs;
    model_kwargs["top_p"] = kTopP;
    kwargs["model_kwargs"] = model_kwargs;
    return flow_nodes.attr(openai ? "OpenAIChatModel" : "AzureChatModel")(**kwargs);
  };
  nb::setattr(self, "relevant_tables_model", model(fields_35, 8192));
  nb::setattr(self, "sql_generation_model", model(fields_4, 4096));
  nb::setattr(self, "response_model", model(fields_35, 4096));
  nb::setattr(self, "pandas_code_model", model(fields_35, 8192));
  nb::setattr(self, "pandas_ai_model", model(fields_35, 8192));
  nb::setattr(self, "relevant_table_picker",
              base.attr("RelevantTablePicker")(nb::arg("config") = openai ? nb::handle(service) : config_35,
                                               nb::arg("db") = custom_sql_db));
  nb::setattr(self, "compiled_graph", self.attr("_compile_graph")(self.attr("runnable_config")));
}

nb::object CompileGraph(nb::handle self, nb::handle runnable_config) {
  (void)runnable_config;  // runs take the configuration from invoke
  nb::object fn = Import("orvaneai.query_flow.flow_nodes");
  nb::object db = self.attr("db");
  nb::dict steps;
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
  Import("orvaneai.query_flow.query_flow").attr("wire_query_flow")(graph, steps);
  return graph.attr("compile")();
}

void VisualizeGraph(nb::handle self, const std::string& visualization_type, nb::handle save_graph_path) {
  nb::object drawable = self.attr("compiled_graph").attr("get_graph")();
  if (visualization_type == "ascii") {
    drawable.attr("print_ascii")();
    return;
  }
  nb::bytes png = nb::borrow<nb::bytes>(drawable.attr("draw_mermaid_png")("API"));
  // The renderer's answer was checked to be a PNG; it is saved as it came.
  nb::object path = nb::module_::import_("os").attr("fspath")(save_graph_path);
  nb::object f = nb::module_::import_("builtins").attr("open")(path, "wb");
  try {
    f.attr("write")(png);
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
}

void Bind(nb::module_& m) {
  // A plain Python class (instances take attributes as the flow defines
  // them), with its operations bound from here.
  nb::object type = nb::module_::import_("builtins").attr("type");
  nb::dict ns;
  ns["__doc__"] = "A ready question-answering flow over one database and two model deployments.";
  ns["__module__"] = "orvaneai.query_flow.query_flow";
  ns["__slots__"] = nb::make_tuple("db", "analysis_limits", "graph", "runnable_config", "relevant_tables_model",
                                   "sql_generation_model", "response_model", "pandas_code_model",
                                   "pandas_ai_model", "relevant_table_picker", "compiled_graph", "__weakref__");
  nb::object cls = type("QueryFlow", nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), ns);
  cls.attr("__init__") = nb::cpp_function(
      [](nb::handle self, nb::handle custom_sql_db, nb::handle config_35, nb::handle config_4,
         nb::handle analysis_limits, nb::handle openai_service) {
        Construct(self, custom_sql_db, config_35, config_4, analysis_limits, openai_service);
      },
      nb::is_method(), nb::arg("custom_sql_db"), nb::arg("config_35"), nb::arg("config_4"), nb::kw_only(),
      nb::arg("analysis_limits").none() = nb::none(), nb::arg("openai_service").none() = nb::none(),
      "analysis_limits: keyword arguments for the analysis-code step's limits (wall_time_limit, "
      "cpu_time_limit, memory_limit, output_limit, file_size_limit). openai_service: "
      "{'base_url', 'api_key', 'model'} of an OpenAI-compatible server that then serves every "
      "chat call in place of the two Azure deployments.");
  cls.attr("_compile_graph") = nb::cpp_function(&CompileGraph, nb::is_method(), nb::arg("runnable_config"));
  cls.attr("_config_graph") = m.attr("_config_graph");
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
