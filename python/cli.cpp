// orvaneai.cli: the command line (python -m orvaneai). `ask` builds a flow
// for a database, asks one question with progress shown on stderr, and
// prints the answer, the SQL, the analysis output and the chart path.
// Without a database it uses the generated sample shop; with --offline a
// scripted local model plays the chat model over that sample.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "common/console.h"
#include "common/dotenv_sync.h"
#include "common/errors.h"
#include "common/module_support.h"
#include "common/python_repr.h"
#include "offline/sample_database.h"
#include "offline/scenarios.h"
#include "offline/scripted_model_server.h"
#include "vendor/database_url.h"

namespace nb = nanobind;

namespace orvane::py {
namespace {

constexpr const char* kModelVariables[] = {"CHAT_35_API_BASE", "CHAT_35_API_KEY", "CHAT_35_API_VERSION",
                                           "CHAT_35_DEPLOPMENT_NAME", "CHAT_4_API_BASE", "CHAT_4_API_KEY",
                                           "CHAT_4_API_VERSION", "CHAT_4_DEPLOPMENT_NAME"};

std::string DefaultSamplePath() {
  if (const char* p = std::getenv("ORVANE_SAMPLE_DB"); p && *p) return p;
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) base = x;
  else if (const char* h = std::getenv("HOME"); h && *h) base = std::filesystem::path(h) / ".cache";
  else base = std::filesystem::temp_directory_path();
  return (base / "orvaneai" / "sample_shop.db").string();
}

nb::object Parser() {
  nb::module_ argparse = nb::module_::import_("argparse");
  nb::object parser = argparse.attr("ArgumentParser")(
      nb::arg("prog") = "python -m orvaneai",
      nb::arg("description") = "Answers questions about a relational database.");
  nb::object sub = parser.attr("add_subparsers")(nb::arg("dest") = "command", nb::arg("required") = true);
  nb::object ask = sub.attr("add_parser")("ask", nb::arg("help") = "ask one question");
  ask.attr("add_argument")("question");
  ask.attr("add_argument")("--db", nb::arg("metavar") = "URL",
                           nb::arg("help") = "database URL (postgresql://, mysql://, mssql://, sqlite:///path); "
                                             "default: the generated sample shop database");
  ask.attr("add_argument")("--engine", nb::arg("choices") = nb::make_tuple("PostgreSQL", "MySQL", "MsSQL", "SQLite"),
                           nb::arg("help") = "engine name, with the --db-* settings instead of --db");
  for (const char* opt : {"--db-name", "--db-user", "--db-password", "--db-host", "--db-port"})
    ask.attr("add_argument")(opt, nb::arg("default") = "");
  ask.attr("add_argument")("--media", nb::arg("default") = "media",
                           nb::arg("help") = "directory for chart images (default: ./media)");
  ask.attr("add_argument")("--offline", nb::arg("action") = "store_true",
                           nb::arg("help") = "use the scripted local model over the sample database");
  ask.attr("add_argument")("--local-model", nb::arg("action") = "store_true",
                           nb::arg("help") = "use the model that scripts/local-model start serves");
  nb::module_::import_("orvaneai.eval").attr("add_parser")(sub);
  return parser;
}

void Err(const std::string& line) {
  nb::module_::import_("sys").attr("stderr").attr("write")(line + "\n");
}

nb::object OpenDatabase(nb::handle args, bool offline, std::string* description) {
  nb::object custom_sql = nb::module_::import_("orvaneai.query_flow.custom_sql").attr("CustomSQLDatabase");
  std::string url;
  nb::object db_arg = args.attr("db");
  nb::object engine = args.attr("engine");
  if (offline && (!db_arg.is_none() || !engine.is_none()))
    throw ValueError("--offline answers over the sample database only; leave out --db and --engine");
  if (!db_arg.is_none()) {
    url = nb::cast<std::string>(db_arg);
    *description = "the database at the given URL";
  } else if (!engine.is_none()) {
    auto text = [&](const char* name) { return nb::cast<std::string>(nb::str(args.attr(name))); };
    auto scheme = vendor::SchemeForEngine(nb::cast<std::string>(engine));
    url = vendor::DatabaseUrl(*scheme, text("db_name"), text("db_user"), text("db_password"), text("db_host"),
                              text("db_port"));
    *description = nb::cast<std::string>(engine) + " database " + text("db_name");
  } else {
    std::string path = DefaultSamplePath();
    {
      nb::gil_scoped_release release;
      offline::EnsureSampleDatabase(path);
    }
    url = "sqlite:///" + path;
    *description = "the sample shop database (" + path + ")";
  }
  return custom_sql.attr("from_uri")(url);
}

int Ask(nb::handle args) {
  bool offline = nb::cast<bool>(args.attr("offline"));
  std::string question = nb::cast<std::string>(args.attr("question"));
  std::string media =
      std::filesystem::absolute(nb::cast<std::string>(nb::str(args.attr("media")))).lexically_normal().string();
  nb::module_ settings = nb::module_::import_("orvaneai.settings");

  std::unique_ptr<offline::ScriptedModelServer> server;
  nb::object config_35, config_4, openai_service = nb::none();
  if (offline) {
    const auto& scenario = offline::ClosestScenario(question);
    server = std::make_unique<offline::ScriptedModelServer>(scenario, media);
    auto record = [&](const char* cls, const char* deployment) {
      return settings.attr(cls)(nb::arg("azure_endpoint") = server->endpoint(), nb::arg("api_key") = "offline",
                                nb::arg("api_version") = "offline", nb::arg("azure_deployment") = deployment);
    };
    config_35 = record("AzureOpenAIChat35", "offline-35");
    config_4 = record("AzureOpenAIChat4", "offline-4");
    PrintLine("OFFLINE: a scripted local model plays the chat model; scenario '" + scenario.name + "' (" +
              scenario.description + ") is the closest to the question.");
  } else {
    config_35 = settings.attr("AzureOpenAIChat35")();
    config_4 = settings.attr("AzureOpenAIChat4")();
    bool azure = true;
    for (nb::handle c : {config_35, config_4}) {
      nb::dict fields = nb::borrow<nb::dict>(nb::module_::import_("builtins").attr("dict")(c));
      for (auto [k, v] : fields) azure = azure && !v.is_none() && !nb::cast<std::string>(nb::str(v)).empty();
    }
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
    if (nb::cast<bool>(args.attr("local_model"))) {
      openai_service = nb::module_::import_("orvaneai.eval").attr("local_model_service")();
      PrintLine("Model: " + nb::cast<std::string>(openai_service["model"]) + " (local) at " +
                nb::cast<std::string>(openai_service["base_url"]));
    } else if (!azure && !env("ORVANE_OPENAI_MODEL").empty() && !env("OPENAI_API_KEY").empty()) {
      nb::dict service;
      service["base_url"] = env("OPENAI_BASE_URL").empty() ? "https://api.openai.com/v1" : env("OPENAI_BASE_URL");
      service["api_key"] = env("OPENAI_API_KEY");
      service["model"] = env("ORVANE_OPENAI_MODEL");
      openai_service = service;
      PrintLine("Model: " + env("ORVANE_OPENAI_MODEL") + " at " + nb::cast<std::string>(service["base_url"]));
    } else if (!azure) {
      std::string names;
      for (const char* n : kModelVariables) names += std::string(names.empty() ? "" : ", ") + n;
      Err("No chat model is configured. Set " + names +
          " (in the environment or in a .env file in this directory or above it); or, for an "
          "OpenAI-compatible server, OPENAI_API_KEY, ORVANE_OPENAI_MODEL and OPENAI_BASE_URL; "
          "or run with --offline to try the scripted local model over the sample database.");
      return 2;
    }
  }

  std::string where;
  nb::object db = OpenDatabase(args, offline, &where);
  nb::module_::import_("os").attr("makedirs")(media, nb::arg("exist_ok") = true);
  PrintLine("Question: " + question);
  PrintLine("Database: " + where);
  nb::object flow = nb::module_::import_("orvaneai.query_flow.query_flow")
                        .attr("QueryFlow")(nb::arg("custom_sql_db") = db, nb::arg("config_35") = config_35,
                                           nb::arg("config_4") = config_4, nb::arg("openai_service") = openai_service);
  nb::dict config = nb::borrow<nb::dict>(nb::module_::import_("builtins").attr("dict")(flow.attr("runnable_config")));
  config["on_superstep"] = nb::cpp_function([](int step, nb::list names) {
    std::string line = "  step " + std::to_string(step) + ": ";
    for (std::size_t i = 0; i < nb::len(names); ++i) line += (i ? ", " : "") + nb::cast<std::string>(names[i]);
    Err(line);
  });
  nb::dict inputs;
  inputs["user_question"] = question;
  inputs["save_path"] = media;

  nb::object scope = nb::module_::import_("orvaneai.query_flow.flow_nodes").attr("usage_scope")();
  nb::object counter = scope.attr("__enter__")();
  nb::object state;
  // The answer step's console trace lines would bury the result here.
  nb::object io = nb::module_::import_("io");
  nb::object sys = nb::module_::import_("sys");
  nb::object real_stdout = sys.attr("stdout");
  sys.attr("stdout") = io.attr("StringIO")();
  try {
    state = flow.attr("compiled_graph").attr("invoke")(inputs, config);
  } catch (...) {
    sys.attr("stdout") = real_stdout;
    scope.attr("__exit__")(nb::none(), nb::none(), nb::none());
    throw;
  }
  sys.attr("stdout") = real_stdout;
  scope.attr("__exit__")(nb::none(), nb::none(), nb::none());

  nb::dict s = nb::borrow<nb::dict>(state);
  PrintLine("");
  PrintLine("Answer: " + nb::cast<std::string>(nb::str(s["final_response"])));
  nb::list queries = nb::borrow<nb::list>(s["generated_sql_query"]);
  nb::list results = nb::borrow<nb::list>(s["sql_execution_result"]);
  for (std::size_t i = 0; i < nb::len(queries); ++i) {
    PrintLine("SQL " + std::to_string(i + 1) + ": " + nb::cast<std::string>(queries[i]));
    if (i < nb::len(results)) {
      std::string r = nb::cast<std::string>(results[i]);
      if (r.size() > 400) r = r.substr(0, 400) + " ...";
      PrintLine("  result: " + r);
    }
  }
  if (s.contains("python_executed_output")) {
    PrintLine("Analysis output:");
    PrintLine(nb::cast<std::string>(nb::str(s["python_executed_output"])));
  }
  nb::object image = s.contains("image_path") ? nb::object(s["image_path"]) : nb::object(nb::none());
  std::string chart = image.is_none() ? "" : nb::cast<std::string>(nb::str(image));
  PrintLine("Chart: " + (chart.empty() ? std::string("(none)") : chart));
  nb::object tokens = counter.attr("total_tokens");
  nb::object cost = counter.attr("total_cost");
  PrintLine("Tokens: " + nb::cast<std::string>(nb::repr(tokens)) + ", cost: " + nb::cast<std::string>(nb::repr(cost)) +
            (offline ? " (scripted model)" : ""));
  return 0;
}

int Main(nb::handle argv) {
  nb::object parser = Parser();
  nb::object args = argv.is_none() ? parser.attr("parse_args")() : parser.attr("parse_args")(argv);
  try {
    if (nb::cast<std::string>(args.attr("command")) == "eval")
      return nb::cast<int>(nb::module_::import_("orvaneai.eval").attr("run")(args));
    return Ask(args);
  } catch (const orvane::Error& e) {
    Err(std::string("error: ") + e.what());
    return 1;
  }
}

}  // namespace
}  // namespace orvane::py

NB_MODULE(cli, m) {
  orvane::py::InitModule(m);
  orvane::py::LoadDotEnvIntoProcess();
  m.def("main", &orvane::py::Main, nb::arg("argv").none() = nb::none(),
        "Runs the command line with argv (default: sys.argv[1:]); returns the exit status.");
}
