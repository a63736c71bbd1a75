// orvaneai.agent: the two entry points a host calls. create_agent builds a
// ready QueryFlow for one database with the deployment settings the vendor
// service provisions; run_agent runs one question through it under a usage
// count and reports the usage. Importing the module loads the .env file and
// re-exports everything of coderunner. It also loads orvaneai.api, which
// sets up the process log.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/host_cancel.h"
#include "common/console.h"
#include "common/convert.h"
#include "common/dotenv_sync.h"
#include "common/errors.h"
#include "common/module_support.h"
#include "common/reexport.h"
#include "vendor/client_transport.h"
#include "vendor/database_url.h"
#include "vendor/vendor_client.h"

namespace nb = nanobind;

namespace orvane::py {
namespace {

constexpr const char* kLogger = "orvaneai.agent";
constexpr const char* kNoOutput = "Error: No output generated from the agent.";
constexpr const char* kRunResultKeys[][2] = {{"output", "final_response"},
                                             {"python_code", "pandas_code"},
                                             {"image_path", "image_path"},
                                             {"generated_query", "generated_sql_query"},
                                             {"sql_execution_result", "sql_execution_result"}};

std::string TextOf(nb::handle v) { return nb::cast<std::string>(nb::str(v)); }

// The failure's traceback on standard error. An error raised inside the
// core has no Python frames; its report still says where it came from.
void PrintTraceback(nb::handle error) {
  nb::module_ traceback = nb::module_::import_("traceback");
  nb::object stderr_ = nb::module_::import_("sys").attr("stderr");
  if (!error.attr("__traceback__").is_none()) {
    traceback.attr("print_exception")(error);
    return;
  }
  nb::object lines = traceback.attr("format_exception_only")(error);
  stderr_.attr("write")(nb::str("Traceback (most recent call last):\n  (raised inside the query flow)\n") +
                        nb::str("").attr("join")(lines));
}

nb::object FetchDeploymentList() {
  auto settings = vendor::VendorSettings::FromEnvironment();
  Value list;
  {
    orvane::py::HostWait wait;
    vendor::ClientTransport transport;
    vendor::VendorClient client(settings, transport);
    list = client.FetchAzureDeploymentList();
  }
  return ToPython(list);
}

// One deployment record of the vendor's list as settings fields; a missing
// field is an empty text.
nb::dict DeploymentFields(nb::handle record) {
  static const char* kFields[][2] = {{"deployment_name", "azure_deployment"},
                                     {"azure_endpoint", "azure_endpoint"},
                                     {"api_key", "api_key"},
                                     {"api_version", "api_version"}};
  nb::dict fields;
  for (const auto& [json_key, field] : kFields) {
    nb::object v = record.attr("get")(json_key, "");
    fields[field] = v.is_none() ? nb::str("") : nb::str(v);
  }
  return fields;
}

nb::object CreateAgent(nb::handle orvane_api_key, const std::string& engine, nb::handle db_name,
                       nb::handle db_user, nb::handle db_password, nb::handle db_host, nb::handle db_port) {
  (void)orvane_api_key;  // construction makes no use of the user's key
  auto scheme = vendor::SchemeForEngine(engine);
  if (!scheme)
    throw ValueError("unknown database engine '" + engine +
                     "' (expected PostgreSQL, MsSQL, MySQL or SQLite, exactly so written)");
  std::string url = vendor::DatabaseUrl(*scheme, TextOf(db_name), TextOf(db_user), TextOf(db_password),
                                        TextOf(db_host), TextOf(db_port));
  nb::object db = nb::module_::import_("orvaneai.query_flow.custom_sql")
                      .attr("CustomSQLDatabase").attr("from_uri")(url);

  nb::object deployments = FetchDeploymentList();
  nb::module_ settings = nb::module_::import_("orvaneai.settings");
  nb::object placeholder_35 = settings.attr("AzureOpenAIChat35")(nb::arg("azure_endpoint") = "");
  nb::object placeholder_4 = settings.attr("AzureOpenAIChat4")(nb::arg("azure_endpoint") = "");
  nb::object config_35 = placeholder_35, config_4 = placeholder_4;
  if (!PyList_Check(deployments.ptr()))
    throw ValueError("the vendor service's deployment list is not a JSON array");
  for (nb::handle record : deployments) {
    if (!PyDict_Check(record.ptr())) throw TypeError("a deployment record is not a JSON object");
    nb::object model = nb::borrow<nb::dict>(record)["model"];  // KeyError when absent
    if (!PyUnicode_Check(model.ptr()))
      throw TypeError("a deployment record's \"model\" must be a text, not " +
                      nb::cast<std::string>(nb::type_name(model.type())));
    std::string label = nb::cast<std::string>(model);
    if (label == "GPT-3.5") {
      config_35 = settings.attr("AzureOpenAIChat35")(**DeploymentFields(record));
    } else if (label.rfind("GPT-4", 0) == 0) {
      config_4 = settings.attr("AzureOpenAIChat4")(**DeploymentFields(record));
    }
  }
  auto endpoint = [](nb::handle config) {
    nb::object v = config.attr("azure_endpoint");
    return !v.is_none() && !nb::cast<std::string>(nb::str(v)).empty();
  };
  if (!endpoint(config_35) || !endpoint(config_4)) {
    PrintLine("Internal Server Error!");
    return nb::none();
  }
  // The flow is built first, so that the line is true when it appears.
  nb::object flow = nb::module_::import_("orvaneai.query_flow.query_flow")
                        .attr("QueryFlow")(nb::arg("custom_sql_db") = db, nb::arg("config_35") = config_35,
                                           nb::arg("config_4") = config_4);
  PrintLine("Agent is Ready!");
  return flow;
}

nb::object CreateChatOpenAIInstance(nb::handle orvane_api_key) {
  nb::object handler = nb::module_::import_("orvaneai.api")
                           .attr("OrvaneAPIHandler")(nb::arg("orvane_api_key") = orvane_api_key);
  nb::object record = handler.attr("get_openai_data")();
  if (record.is_none() || !PyDict_Check(record.ptr()))
    throw Error("the vendor service gave no chat-model settings (see the log for why)");
  nb::object model_name = record.attr("get")("model_name", "");
  nb::object temperature = record.attr("get")("temperature", 1);
  nb::object api_key = record.attr("get")("api_key", "");
  nb::object client = nb::module_::import_("orvaneai.query_flow.flow_nodes")
                          .attr("OpenAIChatModel")(nb::arg("openai_api_key") = api_key,
                                                   nb::arg("model") = model_name,
                                                   nb::arg("temperature") = temperature);
  PrintLine("LLM is Ready!");
  return client;
}

nb::object RunAgent(nb::handle agent, nb::handle orvane_api_key, nb::handle query, nb::handle media_path,
                    nb::handle usage_report) {
  // Refused before any model call: a blank question is still billed.
  if (PyUnicode_Check(query.ptr()) &&
      nb::cast<std::string>(query).find_first_not_of(" \t\r\n\f\v") == std::string::npos)
    throw ValueError("the question is empty");
  nb::dict inputs;
  inputs["user_question"] = query;
  inputs["save_path"] = media_path;
  nb::module_::import_("os").attr("makedirs")(media_path, nb::arg("exist_ok") = true);
  if (agent.is_none()) return nb::str(kNoOutput);

  nb::object result = nb::none(), tokens = nb::none(), cost = nb::none();
  nb::object scope = nb::module_::import_("orvaneai.query_flow.flow_nodes").attr("usage_scope")();
  nb::object counter = scope.attr("__enter__")();
  try {
    nb::object state = agent.attr("invoke")(inputs);
    nb::dict out;
    for (const auto& [key, state_key] : kRunResultKeys) {
      // The analysis code is absent when the SQL attempts gave up before any
      // analysis ran; the answer is still there, so the result keeps it.
      if (std::string(state_key) == "pandas_code" && PySequence_Contains(state.ptr(), nb::str(state_key).ptr()) == 0) {
        out[key] = nb::none();
        continue;
      }
      out[key] = state[state_key];
    }
    result = out;
    tokens = counter.attr("total_tokens");
    cost = counter.attr("total_cost");
  } catch (nb::python_error& e) {
    PrintTraceback(e.value());
    PrintLine("An error occurred when running the agent: " + TextOf(e.value()));
    nb::dict failure;
    failure["output"] = "An error occurred";
    result = failure;
  }
  scope.attr("__exit__")(nb::none(), nb::none(), nb::none());

  if (!tokens.is_none() && !cost.is_none()) {
    try {
      nb::object report = usage_report.is_none()
                              ? nb::module_::import_("orvaneai.api").attr("send_user_question")
                              : nb::borrow(usage_report);
      report(orvane_api_key, query, tokens, cost);
    } catch (nb::python_error& e) {
      // The answer is the host's whatever happened to the report.
      Log(kLogger, LogLevel::kError, "the usage report failed: " + TextOf(e.value()));
    }
  }
  if (PyDict_Check(result.ptr()) && nb::len(result) > 0 && nb::borrow<nb::dict>(result).contains("output"))
    return result;
  return nb::str(kNoOutput);
}

}  // namespace
}  // namespace orvane::py

NB_MODULE(agent, m) {
  using namespace orvane::py;
  InitModule(m);
  LoadDotEnvIntoProcess();
  // orvaneai.api sets up the process log at import: the INFO lines of the
  // first question appear, not only those after the first usage report.
  nb::module_::import_("orvaneai.api");
  nb::object coderunner = nb::module_::import_("orvaneai.coderunner");
  ReexportModule(m, coderunner, {"env_path", "python_executable"});

  m.def("create_agent", &CreateAgent, nb::arg("orvane_api_key"), nb::arg("engine"), nb::arg("db_name"),
        nb::arg("db_user"), nb::arg("db_password"), nb::arg("db_host"), nb::arg("db_port"),
        "A QueryFlow for the database, with the deployments the vendor service provisions; None "
        "(after printing \"Internal Server Error!\") when they are incomplete.");
  m.def("create_chat_openai_instance", &CreateChatOpenAIInstance, nb::arg("orvane_api_key"),
        "An OpenAI chat model from the vendor's chat-model settings.");
  m.def("run_agent", &RunAgent, nb::arg("agent").none(), nb::arg("orvane_api_key"), nb::arg("query"),
        nb::arg("media_path"), nb::kw_only(), nb::arg("usage_report").none() = nb::none(),
        "Runs one question; returns the run result, the failure result or the no-output text. "
        "usage_report(orvane_api_key, query, tokens, total_cost) replaces api.send_user_question "
        "for the usage report (the task queue sends each task's report once).");

  // A planning adapter: invokes its runnable with the keyword arguments
  // plus the intermediate steps, and the callbacks as the run configuration.
  nb::object type = nb::module_::import_("builtins").attr("type");
  nb::dict ns;
  ns["__module__"] = "orvaneai.agent";
  ns["__doc__"] = "Drives `runnable` for an agent loop: plan() invokes it and returns its result.";
  nb::object cls = type("CustomRunnableAgent", nb::make_tuple(nb::handle((PyObject*)&PyBaseObject_Type)), ns);
  cls.attr("__init__") = nb::cpp_function(
      [](nb::handle self, nb::handle runnable) { nb::setattr(self, "runnable", runnable); }, nb::is_method(),
      nb::arg("runnable"));
  cls.attr("plan") = nb::cpp_function(
      [](nb::handle self, nb::handle intermediate_steps, nb::handle callbacks, nb::kwargs kwargs) {
        nb::dict inputs;
        for (auto [k, v] : kwargs) inputs[k] = v;
        inputs["intermediate_steps"] = intermediate_steps;
        nb::dict config;
        config["callbacks"] = callbacks;
        return self.attr("runnable").attr("invoke")(inputs, config);
      },
      nb::is_method(), nb::arg("intermediate_steps").none(), nb::arg("callbacks").none(), nb::arg("kwargs"));
  m.attr("CustomRunnableAgent") = cls;
}
