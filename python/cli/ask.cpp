// `ask`: builds a flow for a database, asks one question with progress shown
// on stderr, and prints the answer, the SQL, the analysis output and the
// chart path. Without a database it uses the generated sample shop; with
// --offline a scripted local model plays the chat model over that sample.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "cli/command.h"
#include "cli/console_io.h"
#include "cli/help_text.h"
#include "common/console.h"
#include "common/errors.h"
#include "offline/sample_database.h"
#include "offline/scenarios.h"
#include "offline/scripted_model_server.h"
#include "vendor/database_url.h"

namespace orvane::py::cli {
namespace {

// Result text printed per query; the whole text is in the state.
constexpr std::size_t kResultTextBytes = 400;
// Used when OPENAI_BASE_URL is unset or empty.
constexpr const char* kDefaultOpenAIBaseUrl = "https://api.openai.com/v1";
// Attribute names as argparse stores them, with underscores where the flags have hyphens. Both
// option checks walk this list, so a new --db-* option must be added here to be checked.
constexpr const char* kDbOptions[] = {"db_name", "db_user", "db_password", "db_host", "db_port"};

// Unset and empty variables both come back as empty text. Where the difference matters, as for the
// password, getenv is called directly.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Python's str() of the value, so None becomes the text "None"; callers that can meet None test
// for it first.
std::string Text(nb::handle v) { return nb::cast<std::string>(nb::str(v)); }

// Calls dict() on the value, which makes a new, shallow dict. Adding keys to the result leaves the
// source untouched, and RunQuestion relies on that.
nb::dict AsDict(nb::handle v) { return nb::borrow<nb::dict>(nb::module_::import_("builtins").attr("dict")(v)); }

// ORVANE_SAMPLE_DB names the file itself, while the other variables name a directory to build on.
// With only HOME=/home/ann set, the result is /home/ann/.cache/orvaneai/sample_shop.db. The
// temporary directory serves when neither XDG_CACHE_HOME nor HOME has a value.
std::string DefaultSamplePath() {
  if (std::string p = Env("ORVANE_SAMPLE_DB"); !p.empty()) return p;
  std::filesystem::path base;
  if (std::string x = Env("XDG_CACHE_HOME"); !x.empty()) base = x;
  else if (std::string h = Env("HOME"); !h.empty()) base = std::filesystem::path(h) / ".cache";
  else base = std::filesystem::temp_directory_path();
  return (base / "orvaneai" / "sample_shop.db").string();
}

// Main adds --debug to the returned parser, and argparse raises on a duplicate flag, so it must
// not be defined here. The database options have no default on purpose: None means "not given",
// and the checks in CheckOptions depend on it. The raw formatter keeps the line breaks of the
// epilog.
nb::object AddParser(nb::handle subparsers) {
  nb::object ask = subparsers.attr("add_parser")(
      "ask", nb::arg("help") = "ask one question", nb::arg("description") = "Asks one question about a database.",
      nb::arg("epilog") = AskEpilog(),
      nb::arg("formatter_class") = nb::module_::import_("argparse").attr("RawDescriptionHelpFormatter"));
  ask.attr("add_argument")("question");
  ask.attr("add_argument")("--db", nb::arg("metavar") = "URL",
                           nb::arg("help") = "database URL (postgresql://, mysql://, mssql://, sqlite:///path); "
                                             "default: $ORVANE_DB_URL, else the generated sample shop database");
  // argparse admits just these four spellings, which is what lets OpenDatabase dereference the
  // result of SchemeForEngine without a test. A name added here needs a scheme there too.
  ask.attr("add_argument")("--engine", nb::arg("choices") = nb::make_tuple("PostgreSQL", "MySQL", "MsSQL", "SQLite"),
                           nb::arg("help") = "engine name, with the --db-* settings instead of --db");
  ask.attr("add_argument")("--db-name", nb::arg("help") = "database name (for SQLite: the file's path)");
  ask.attr("add_argument")("--db-user");
  ask.attr("add_argument")("--db-password",
                           nb::arg("help") = "visible to other users in the process list: prefer "
                                             "$ORVANE_DB_PASSWORD or the prompt");
  ask.attr("add_argument")("--db-host");
  // Text that is not a whole number is refused by argparse itself. The value is turned back into
  // text when the URL is built.
  ask.attr("add_argument")("--db-port", nb::arg("type") = nb::module_::import_("builtins").attr("int"));
  ask.attr("add_argument")("--media", nb::arg("default") = "media",
                           nb::arg("help") = "directory for chart images (default: ./media)");
  ask.attr("add_argument")("--offline", nb::arg("action") = "store_true",
                           nb::arg("help") = "use the scripted local model over the sample database");
  ask.attr("add_argument")("--local-model", nb::arg("action") = "store_true",
                           nb::arg("help") = "use the model that scripts/local-model start serves");
  ask.attr("add_argument")("--via-queue", nb::arg("action") = "store_true",
                           nb::arg("help") = "submit the question to the task queue (orvaneai.tasks) and wait; "
                                             "--db-name names the workers' database (ORVANE_DATABASES)");
  ask.attr("add_argument")("--queue-timeout", nb::arg("type") = nb::module_::import_("builtins").attr("float"),
                           nb::arg("default") = 3600.0, nb::arg("metavar") = "SECONDS",
                           nb::arg("help") = "how long --via-queue waits for the answer (default 3600)");
  return ask;
}

// Options that contradict each other are refused, never silently dropped.
void CheckQueueOptions(nb::handle args) {
  // db_name is the one database option that makes sense for a queued question; any of the other
  // four stops the command before anything is submitted.
  for (const char* name : kDbOptions)
    if (std::string(name) != "db_name" && !args.attr(name).is_none())
      throw UsageError("--via-queue sends a database name only: the workers hold the settings");
  if (!args.attr("db").is_none() || !args.attr("engine").is_none() || nb::cast<bool>(args.attr("offline")))
    throw UsageError("--via-queue takes --db-name NAME (a name of the workers' ORVANE_DATABASES), not --db, "
                     "--engine or --offline");
  if (args.attr("db_name").is_none()) throw UsageError("--via-queue needs --db-name NAME");
}

// Runs before any model, directory or database is touched, so a usage mistake leaves nothing
// behind. UsageError reaches Main, which prints it through this command's parser and exits with
// the usage status.
void CheckOptions(nb::handle args) {
  // The queue has its own rules, and this return also skips the blank-question test below;
  // RunViaQueue makes that test itself.
  if (nb::cast<bool>(args.attr("via_queue"))) return CheckQueueOptions(args);
  bool url = !args.attr("db").is_none();
  bool engine = !args.attr("engine").is_none();
  std::string given;
  int count = 0;
  // Collects the flags as the user typed them, for the message. With --db-name shop --db-user ann
  // and no --engine, given is "--db-name, --db-user" and count is 2, so the text reads "--db-name,
  // --db-user apply only together with --engine"; a single flag gets "applies".
  for (const char* name : kDbOptions)
    if (!args.attr(name).is_none()) {
      std::string flag = std::string("--") + name;
      // In "--db_name" the underscore is at index 4, after two hyphens and "db". Every name in
      // kDbOptions starts with "db_", so the index holds for all of them.
      flag[4] = '-';  // db_name -> db-name
      given += (given.empty() ? "" : ", ") + flag;
      ++count;
    }
  if (url && engine) throw UsageError("--db and --engine exclude each other: give a URL or an engine");
  // Also catches --db together with a --db-* option, since a URL already carries those settings.
  if (!given.empty() && !engine) throw UsageError(given + (count == 1 ? " applies" : " apply") + " only together with --engine");
  if (nb::cast<bool>(args.attr("offline")) && (url || engine))
    throw UsageError("--offline answers over the sample database only; leave out --db and --engine");
  if (nb::cast<std::string>(args.attr("question")).find_first_not_of(" \t\r\n\f\v") == std::string::npos)
    throw UsageError("the question is empty");
}

// How the flow reaches its chat models: the two Azure records, or one
// OpenAI-compatible service.
struct ModelChoice {
  nb::object config_35 = nb::none();
  nb::object config_4 = nb::none();
  nb::object openai_service = nb::none();
};

// One None or empty value makes the whole record unusable, so a half-configured Azure setup counts
// as not configured.
bool Complete(nb::handle record) {
  for (auto [k, v] : AsDict(record))
    if (v.is_none() || Text(v).empty()) return false;
  return true;
}

// Both records point at the one scripted server and differ in class and deployment name. They hold
// its endpoint only as a value, so the server must stay alive for as long as the flow can call it.
ModelChoice OfflineModel(const offline::ScriptedModelServer& server) {
  nb::module_ settings = nb::module_::import_("orvaneai.settings");
  auto record = [&](const char* cls, const char* deployment) {
    return settings.attr(cls)(nb::arg("azure_endpoint") = server.endpoint(), nb::arg("api_key") = "offline",
                              nb::arg("api_version") = "offline", nb::arg("azure_deployment") = deployment);
  };
  return {record("AzureOpenAIChat35", "offline-35"), record("AzureOpenAIChat4", "offline-4"), nb::none()};
}

// The Azure deployments when all eight settings are there, else an
// OpenAI-compatible server from the OPENAI_* variables, else nothing.
std::optional<ModelChoice> ConfiguredModel() {
  nb::module_ settings = nb::module_::import_("orvaneai.settings");
  ModelChoice azure{settings.attr("AzureOpenAIChat35")(), settings.attr("AzureOpenAIChat4")(), nb::none()};
  // Azure wins when both services are configured; the OPENAI_* variables are looked at only after
  // this test fails.
  if (Complete(azure.config_35) && Complete(azure.config_4)) return azure;
  // Both the model name and the key are required. With ORVANE_OPENAI_MODEL set but OPENAI_API_KEY
  // empty the result is nullopt, and Run then prints the no-model message and returns
  // kExitNoModel.
  if (Env("ORVANE_OPENAI_MODEL").empty() || Env("OPENAI_API_KEY").empty()) return std::nullopt;
  nb::dict service;
  service["base_url"] = Env("OPENAI_BASE_URL").empty() ? kDefaultOpenAIBaseUrl : Env("OPENAI_BASE_URL");
  service["api_key"] = Env("OPENAI_API_KEY");
  service["model"] = Env("ORVANE_OPENAI_MODEL");
  // Names the model and the server so the user sees which service will answer; the key is not
  // printed.
  PrintLine("Model: " + Env("ORVANE_OPENAI_MODEL") + " at " + Text(service["base_url"]));
  return ModelChoice{nb::none(), nb::none(), service};
}

// The password of an --engine connection: the option, the variable, or a
// prompt when someone is at the terminal; none otherwise.
std::string EnginePassword(nb::handle args, const std::string& engine) {
  if (!args.attr("db_password").is_none()) return Text(args.attr("db_password"));
  // Tests for presence, not content: a variable that is set but empty means "no password" and
  // suppresses the prompt. Env() could not tell that from an unset one.
  if (const char* p = std::getenv("ORVANE_DB_PASSWORD")) return p;
  // A SQLite database is a file without a login, so nobody is asked.
  if (engine == "SQLite") return "";
  // sys.stdin is None in a process without standard input, so that is tested before isatty. With
  // piped input the command goes on with an empty password rather than waiting for one.
  nb::object stdin_ = nb::module_::import_("sys").attr("stdin");
  if (stdin_.is_none() || !nb::cast<bool>(stdin_.attr("isatty")())) return "";
  return nb::cast<std::string>(nb::module_::import_("getpass").attr("getpass")("Database password: "));
}

// Picks the source in a fixed order: --db, then --engine, then $ORVANE_DB_URL, then the sample
// shop. The description is what the user sees, and for a URL it names only where the URL came
// from, because a URL can contain a password.
nb::object OpenDatabase(nb::handle args, bool offline, std::string* description) {
  nb::object custom_sql = nb::module_::import_("orvaneai.query_flow.custom_sql").attr("CustomSQLDatabase");
  std::string url;
  auto option = [&](const char* name) {
    nb::object v = args.attr(name);
    return v.is_none() ? std::string() : Text(v);
  };
  if (!args.attr("db").is_none()) {
    url = Text(args.attr("db"));
    *description = "the database at the given URL";
  } else if (!args.attr("engine").is_none()) {
    std::string engine = Text(args.attr("engine"));
    // EnginePassword may stop here to prompt at the terminal, so this call can wait on the user.
    url = vendor::DatabaseUrl(*vendor::SchemeForEngine(engine), option("db_name"), option("db_user"),
                              EnginePassword(args, engine), option("db_host"), option("db_port"));
    *description = engine + " database " + option("db_name");
  } else if (std::string env_url = Env("ORVANE_DB_URL"); !offline && !env_url.empty()) {
    url = env_url;
    *description = "the database at $ORVANE_DB_URL";
  } else {
    std::string path = DefaultSamplePath();
    {
      // Creating the sample may take a while and needs only the C++ path string, so other Python
      // threads may run meanwhile. The inner braces take the GIL back before from_uri is called.
      nb::gil_scoped_release release;
      offline::EnsureSampleDatabase(path);
    }
    url = "sqlite:///" + path;
    *description = "the sample shop database (" + path + ")";
  }
  return custom_sql.attr("from_uri")(url);
}

// Resolved against this process's working directory, so a queued question carries a path that does
// not depend on where a worker was started. From /work, "out/../media" becomes /work/media; the
// step is purely textual and follows no symbolic links.
std::string MediaPath(nb::handle args) {
  return std::filesystem::absolute(Text(args.attr("media"))).lexically_normal().string();
}

void CreateMediaDirectory(const std::string& media) {
  try {
    // exist_ok accepts a directory that is already there, but a regular file of that name still
    // raises an OSError and ends in the message below.
    nb::module_::import_("os").attr("makedirs")(media, nb::arg("exist_ok") = true);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_OSError)) throw;
    // strerror is the bare reason, such as "Permission denied", without errno and path. It is None
    // for an OSError raised without an errno, and then the whole exception text is used.
    throw ValueError("cannot use " + media + " for charts (--media): " +
                     Text(e.value().attr("strerror").is_none() ? e.value() : e.value().attr("strerror")));
  }
}

// All three settings are passed each time; None marks the route that ModelChoice leaves unused.
nb::object BuildFlow(nb::handle db, const ModelChoice& model) {
  return nb::module_::import_("orvaneai.query_flow.query_flow")
      .attr("QueryFlow")(nb::arg("custom_sql_db") = db, nb::arg("config_35") = model.config_35,
                         nb::arg("config_4") = model.config_4, nb::arg("openai_service") = model.openai_service);
}

// Runs the question with each super-step reported on stderr; the answer
// step's console trace is kept off stdout, where it would bury the result.
// The caller's usage scope counts the run's tokens.
nb::dict RunQuestion(nb::handle flow, const std::string& question, const std::string& media) {
  // A copy, so the progress callback belongs to this run and does not stay in the flow's own
  // configuration.
  nb::dict config = AsDict(flow.attr("runnable_config"));
  // Called back with the step number and the names that ran in it: step 2 with two names a and b
  // prints "  step 2: a, b". The line goes to stderr, so it stays visible while stdout is
  // silenced.
  config["on_superstep"] = nb::cpp_function([](int step, nb::list names) {
    std::string line = "  step " + std::to_string(step) + ": ";
    for (std::size_t i = 0; i < nb::len(names); ++i) line += (i ? ", " : "") + Text(names[i]);
    PrintError(line);
  });
  nb::dict inputs;
  inputs["user_question"] = question;
  inputs["save_path"] = media;
  // Must stay a named local: its scope covers the invoke call below and ends when the function
  // returns or throws, before PrintResult writes to stdout.
  StdoutSilenced silenced;
  return nb::borrow<nb::dict>(flow.attr("compiled_graph").attr("invoke")(inputs, config));
}

void PrintResult(nb::dict s, nb::handle counter, bool offline) {
  PrintLine("");
  PrintLine("Answer: " + Text(s["final_response"]));
  // The model may still phrase an answer when no query succeeded; say so
  // beside it, from the flow's own flag rather than the model's words.
  if (s.contains("sql_failed") && nb::cast<bool>(nb::bool_(s["sql_failed"])))
    PrintLine("Note: no SQL query succeeded, so this answer is not based on the database's data.");
  nb::list queries = nb::borrow<nb::list>(s["generated_sql_query"]);
  nb::list results = nb::borrow<nb::list>(s["sql_execution_result"]);
  for (std::size_t i = 0; i < nb::len(queries); ++i) {
    PrintLine("SQL " + std::to_string(i + 1) + ": " + Text(queries[i]));
    // The results list may be shorter than the queries list; a query without a partner is printed
    // alone instead of indexing past the end.
    if (i < nb::len(results)) PrintLine("  result: " + CutText(Text(results[i]), kResultTextBytes));
  }
  if (s.contains("python_executed_output")) {
    PrintLine("Analysis output:");
    PrintLine(Text(s["python_executed_output"]));
  }
  nb::object image = s.contains("image_path") ? nb::object(s["image_path"]) : nb::object(nb::none());
  std::string chart = image.is_none() ? "" : Text(image);
  PrintLine("Chart: " + (chart.empty() ? std::string("(none)") : chart));
  // Tokens per step run, in the order the steps ran.
  nb::object line = nb::str("  tokens {step}: prompt {prompt_tokens}, completion {completion_tokens}").attr("format_map");
  for (nb::handle step : counter.attr("steps")) PrintLine(Text(line(step)));
  PrintLine("Tokens: " + Text(nb::repr(counter.attr("total_tokens"))) +
            ", cost: " + Text(nb::repr(counter.attr("total_cost"))) + (offline ? " (scripted model)" : ""));
}

// The question as a task: the workers resolve the database name and hold
// the model settings; this process only submits and waits.
int RunViaQueue(nb::handle args) {
  std::string question = Text(args.attr("question"));
  if (question.find_first_not_of(" \t\r\n\f\v") == std::string::npos) throw UsageError("the question is empty");
  std::string media = MediaPath(args);
  PrintLine("Question: " + question);
  PrintLine("Database: " + Text(args.attr("db_name")) + " (resolved by the workers)");
  // Blocks until the answer arrives or queue_timeout seconds have passed. No model, database or
  // media directory is set up in this process.
  nb::object result = nb::module_::import_("orvaneai.tasks")
                          .attr("ask_via_queue")(question, args.attr("db_name"), media,
                                                 nb::arg("timeout") = args.attr("queue_timeout"));
  nb::dict r = AsDict(result);
  PrintLine("");
  // The keys are those of run_agent's result, not of the flow state PrintResult reads. Its failure
  // result holds output alone, so every other key is tested before use.
  PrintLine("Answer: " + Text(r.contains("output") ? nb::object(r["output"]) : nb::object(nb::str(""))));
  if (r.contains("generated_query") && PyList_Check(nb::object(r["generated_query"]).ptr())) {
    nb::list queries = nb::borrow<nb::list>(r["generated_query"]);
    for (std::size_t i = 0; i < nb::len(queries); ++i) PrintLine("SQL " + std::to_string(i + 1) + ": " + Text(queries[i]));
  }
  nb::object image = r.contains("image_path") ? nb::object(r["image_path"]) : nb::object(nb::none());
  std::string chart = image.is_none() ? "" : Text(image);
  PrintLine("Chart: " + (chart.empty() ? std::string("(none)") : chart));
  return kExitOk;
}

int Run(nb::handle args) {
  CheckOptions(args);
  if (nb::cast<bool>(args.attr("via_queue"))) return RunViaQueue(args);
  bool offline = nb::cast<bool>(args.attr("offline"));
  std::string question = Text(args.attr("question"));
  std::string media = MediaPath(args);

  // Declared before the model and the flow so that it is destroyed after them: the scripted server
  // is still listening whenever the flow calls its endpoint.
  std::unique_ptr<offline::ScriptedModelServer> server;
  ModelChoice model;
  if (offline) {
    // The scenario is picked from the question's text, so offline answers follow the nearest
    // scripted question, and the line printed below tells the user which one.
    const auto& scenario = offline::ClosestScenario(question);
    server = std::make_unique<offline::ScriptedModelServer>(scenario, media);
    model = OfflineModel(*server);
    PrintLine("OFFLINE: a scripted local model plays the chat model; scenario '" + scenario.name + "' (" +
              scenario.description + ") is the closest to the question.");
  } else if (nb::cast<bool>(args.attr("local_model"))) {
    model.openai_service = nb::module_::import_("orvaneai.eval").attr("local_model_service")();
    PrintLine("Model: " + Text(model.openai_service["model"]) + " (local) at " + Text(model.openai_service["base_url"]));
  } else if (auto configured = ConfiguredModel()) {
    model = *configured;
  } else {
    // Returns before the media directory or the sample database is created, so a missing
    // configuration leaves no files behind.
    PrintError(NoModelMessage());
    return kExitNoModel;
  }

  CreateMediaDirectory(media);
  std::string where;
  nb::object db = OpenDatabase(args, offline, &where);
  PrintLine("Question: " + question);
  PrintLine("Database: " + where);
  nb::object flow = BuildFlow(db, model);
  // Opened before the question runs so that its counter sees the model calls, and kept in scope
  // until PrintResult has read the totals from it.
  UsageScope usage;
  nb::dict state = RunQuestion(flow, question, media);
  PrintResult(state, usage.counter(), offline);
  return kExitOk;
}

// Built when the module is loaded, before Main can run. Main calls AddParser at every start to
// assemble the help and options, but Run only when the user chose this command.
const CliCommand kAsk("ask", 10, &AddParser, &Run);

}  // namespace
}  // namespace orvane::py::cli
