// orvaneai.eval: the eval command. Runs every question of a question file
// through the whole query flow with the configured chat model, scores it
// against its gold query on the same database (src/eval), prints one
// progress line per question on stderr and a short table on stdout, and
// writes the JSON report when asked.
//
// The command line registers it as `python -m orvaneai eval` through
// add_parser and run; `local_model_service` gives `ask --local-model` the
// running local model.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/console.h"
#include "common/errors.h"
#include "common/module_support.h"
#include "eval/eval_report.h"
#include "eval/model_setup.h"
#include "eval/question_score.h"
#include "eval/question_set.h"
#include "llm/usage.h"
#include "sql/database.h"

namespace nb = nanobind;

namespace orvane::py::eval {
namespace {

namespace core = orvane::eval;

// What `eval` returns when no chat model is configured.
constexpr int kExitNoModel = 3;

// Goes through Python's sys.stderr, looked up at each call, so a host that replaced it gets the
// lines; the flush makes each one appear while the run goes on.
void Err(const std::string& line) {
  nb::object err = nb::module_::import_("sys").attr("stderr");
  err.attr("write")(line + "\n");
  err.attr("flush")();
}

// Run reads the results by the names argparse derives from the options: questions, db, limit,
// report, local_model and media. Renaming an option here changes the attribute Run must read.
nb::object AddParser(nb::handle subparsers) {
  nb::object p = subparsers.attr("add_parser")(
      "eval", nb::arg("help") = "measure answers against gold SQL",
      nb::arg("description") =
          "Runs each question of a question file through the whole flow with the configured model and "
          "reports execution accuracy, failures by kind, SQL attempts and corrections, chat calls, tokens "
          "and time. A question file is JSON lines or a JSON list of {\"question\", \"gold_sql\", \"db\"}.");
  p.attr("add_argument")("--questions", nb::arg("required") = true, nb::arg("metavar") = "FILE",
                         nb::arg("help") = "the question file");
  p.attr("add_argument")("--db", nb::arg("required") = true, nb::arg("metavar") = "URL",
                         nb::arg("help") = "database URL; {db} in it is replaced by each question's \"db\" "
                                           "(postgresql://u:p@host:port/{db}, sqlite:///dir/{db}.sqlite)");
  p.attr("add_argument")("--limit", nb::arg("type") = nb::module_::import_("builtins").attr("int"),
                         nb::arg("metavar") = "N", nb::arg("help") = "the first N questions only");
  p.attr("add_argument")("--report", nb::arg("metavar") = "PATH", nb::arg("help") = "write the JSON report here");
  p.attr("add_argument")("--local-model", nb::arg("action") = "store_true",
                         nb::arg("help") = "use the model that scripts/local-model start serves");
  p.attr("add_argument")("--media", nb::arg("metavar") = "DIR",
                         nb::arg("help") = "directory for chart images (default: a temporary one)");
  return p;
}

std::vector<std::string> Strings(nb::handle list) {
  std::vector<std::string> out;
  if (list.is_none()) return out;
  for (nb::handle item : list) out.push_back(nb::cast<std::string>(nb::str(item)));
  return out;
}

// The parts of the final state that scoring needs.
void ReadState(nb::handle state, core::FlowRun& run) {
  // A key that is absent or None leaves its field of run at the default, so a flow that stopped
  // early still gives a record. analysis_ran is kept apart from analysis_succeeded so that an
  // analysis that did not run differs from one that failed.
  nb::dict s = nb::borrow<nb::dict>(state);
  if (s.contains("generated_sql_query")) run.queries = Strings(s["generated_sql_query"]);
  if (s.contains("sql_execution_result") && !s["sql_execution_result"].is_none())
    run.executed = nb::len(nb::object(s["sql_execution_result"]));
  if (s.contains("final_response") && !s["final_response"].is_none())
    run.final_answer = nb::cast<std::string>(nb::str(s["final_response"]));
  if (s.contains("python_execution_success") && !s["python_execution_success"].is_none()) {
    run.analysis_ran = true;
    run.analysis_succeeded = nb::cast<bool>(nb::bool_(s["python_execution_success"]));
  }
}

// One flow and one scoring handle per database.
struct DatabaseSlot {
  // None, not null, when the flow could not be built; RunQuestion tests for that. scoring is null
  // when its own open failed, and either can be missing without the other.
  nb::object flow;
  std::shared_ptr<sql::Database> scoring;
  std::string open_error;  // why the flow could not be built
};

// Runs one question and turns what happened into a FlowRun: the final state, or the type and
// message of the Python exception that ended it, with time and usage in both cases. Such an error
// counts as a result of this question and does not stop the run, apart from KeyboardInterrupt and
// SystemExit.
core::FlowRun RunQuestion(const ModelSetup& model, DatabaseSlot& slot, const std::string& question,
                          const std::string& media) {
  core::FlowRun run;
  if (slot.flow.is_none()) {
    run.exception_type = "OperationalError";
    run.exception_message = slot.open_error;
    return run;
  }
  // dict() makes a shallow copy, so keys added to config during one question do not reach the
  // flow's own runnable_config.
  nb::dict config =
      nb::borrow<nb::dict>(nb::module_::import_("builtins").attr("dict")(slot.flow.attr("runnable_config")));
  nb::dict inputs;
  inputs["user_question"] = question;
  inputs["save_path"] = media;
  // The scope is entered before the flow is invoked so that counter sees this question's calls; it
  // is left after the flow ends, and the counts are read after that.
  nb::object scope = nb::module_::import_("orvaneai.query_flow.flow_nodes").attr("usage_scope")();
  nb::object counter = scope.attr("__enter__")();
  // The steps' console trace lines would bury the progress lines.
  nb::object sys = nb::module_::import_("sys");
  // sys.stdout is shared by the whole process, so the real one is put back both when an interrupt
  // is passed on and when the question ends normally.
  nb::object real_stdout = sys.attr("stdout");
  sys.attr("stdout") = nb::module_::import_("io").attr("StringIO")();
  auto start = std::chrono::steady_clock::now();
  try {
    ReadState(slot.flow.attr("compiled_graph").attr("invoke")(inputs, config), run);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) {
      sys.attr("stdout") = real_stdout;
      scope.attr("__exit__")(nb::none(), nb::none(), nb::none());
      throw;
    }
    run.exception_type = nb::cast<std::string>(nb::type_name(e.type()));
    run.exception_message = nb::cast<std::string>(nb::str(e.value()));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sys.attr("stdout") = real_stdout;
  scope.attr("__exit__")(nb::none(), nb::none(), nb::none());
  run.chat_calls = nb::cast<std::int64_t>(counter.attr("successful_requests"));
  run.prompt_tokens = nb::cast<std::int64_t>(counter.attr("prompt_tokens"));
  run.completion_tokens = nb::cast<std::int64_t>(counter.attr("completion_tokens"));
  double cost = nb::cast<double>(counter.attr("total_cost"));
  // Azure replies name their model only in the reply: a cost above zero is
  // the sign the price table knew it.
  bool priced = model.openai_service.is_none() ? cost > 0 : llm::CurrentPriceTable()->Find(model.name).has_value();
  if (priced) run.cost = cost;
  return run;
}

// The two opens are tried apart: the flow with its own database object through Python, then the
// handle that scoring uses. A failure is written into the slot, so the run can go on with
// questions on other databases.
DatabaseSlot OpenSlot(const ModelSetup& model, const std::string& url) {
  DatabaseSlot slot;
  slot.flow = nb::none();
  try {
    nb::object db =
        nb::module_::import_("orvaneai.query_flow.custom_sql").attr("CustomSQLDatabase").attr("from_uri")(url);
    slot.flow = nb::module_::import_("orvaneai.query_flow.query_flow")
                    .attr("QueryFlow")(nb::arg("custom_sql_db") = db, nb::arg("config_35") = model.config_35,
                                       nb::arg("config_4") = model.config_4,
                                       nb::arg("openai_service") = model.openai_service);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) throw;
    slot.open_error = nb::cast<std::string>(nb::str(e.value()));
  }
  try {
    // The release ends with this try block, so the GIL is held again when the handler below runs
    // and when the slot is returned.
    nb::gil_scoped_release release;
    slot.scoring = sql::Database::Open(url);
  } catch (const std::exception& e) {
    if (slot.open_error.empty()) slot.open_error = e.what();
  }
  return slot;
}

// With no scoring handle the gold query cannot run, so the score carries a gold_error; its failure
// is "exception" only when the flow itself raised.
core::QuestionScore Score(const core::Question& q, core::FlowRun run, DatabaseSlot& slot) {
  if (!slot.scoring) {
    core::QuestionScore score;
    score.question = q;
    score.gold_error = "the database cannot be opened: " + slot.open_error;
    score.failure = run.exception_type.empty() ? "" : "exception";
    score.run = std::move(run);
    return score;
  }
  // From here only C++ values are used, so other Python threads can run during the scoring.
  nb::gil_scoped_release release;
  return core::ScoreQuestion(q, std::move(run), *slot.scoring);
}

void WriteReport(const std::string& path, const core::EvalSetting& setting,
                 const std::vector<core::QuestionScore>& scores, const core::EvalSummary& summary) {
  // The text is complete before open truncates the file, so an error while it is built leaves the
  // previous report in place.
  std::string text = core::ReportJson(setting, scores, summary).dump(2) + "\n";
  nb::object file = nb::module_::import_("builtins").attr("open")(path, "w", nb::arg("encoding") = "utf-8");
  file.attr("write")(text);
  file.attr("close")();
}

// Checks come before work: the question file, the limit, every URL and then the model, all before
// the media directory is made or a slot opened. Returns 0 however the questions scored, and
// kExitNoModel when there is no model to ask.
int Run(nb::handle args) {
  std::string questions_path = nb::cast<std::string>(nb::str(args.attr("questions")));
  std::string url_template = nb::cast<std::string>(nb::str(args.attr("db")));
  auto questions = core::LoadQuestions(questions_path);
  nb::object limit = args.attr("limit");
  if (!limit.is_none()) {
    long n = nb::cast<long>(limit);
    if (n < 1) throw ValueError("--limit must be at least 1");
    // A limit above the number of questions keeps them all: with 20 questions, a limit of 50 runs
    // 20.
    if (static_cast<std::size_t>(n) < questions.size()) questions.resize(static_cast<std::size_t>(n));
  }
  // Every question's URL is checked before the first model call.
  std::vector<std::string> urls;
  for (const auto& q : questions) urls.push_back(core::DatabaseUrlFor(url_template, q));

  auto model = ConfiguredModel(nb::cast<bool>(args.attr("local_model")));
  if (!model) {
    Err(NoModelMessage());
    return kExitNoModel;
  }
  nb::object report_arg = args.attr("report");
  std::string report_path = report_arg.is_none() ? "" : nb::cast<std::string>(nb::str(report_arg));

  nb::object os = nb::module_::import_("os");
  nb::object media_arg = args.attr("media");
  nb::object temp_media = nb::none();
  std::string media;
  if (media_arg.is_none()) {
    // The object must be held until the run ends, since Python removes the directory when a
    // TemporaryDirectory is collected.
    temp_media = nb::module_::import_("tempfile").attr("TemporaryDirectory")(nb::arg("prefix") = "orvaneai-eval-");
    media = nb::cast<std::string>(temp_media.attr("name"));
  } else {
    media = nb::cast<std::string>(os.attr("path").attr("abspath")(media_arg));
    os.attr("makedirs")(media, nb::arg("exist_ok") = true);
  }

  // setting holds the URL template as RedactUrl returns it; the filled-in URLs serve as slot keys
  // and for opening the databases.
  core::EvalSetting setting{questions_path, core::RedactUrl(url_template), model->name + " at " + model->where};
  Err("eval: " + std::to_string(questions.size()) + " questions, model " + setting.model);
  std::map<std::string, DatabaseSlot> slots;
  std::vector<core::QuestionScore> scores;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    auto it = slots.find(urls[i]);
    // Questions that share a URL share a slot: databases a, b, a open two. A slot that failed to
    // open is kept as well, so it is not tried again for each question.
    if (it == slots.end()) it = slots.emplace(urls[i], OpenSlot(*model, urls[i])).first;
    core::FlowRun run = RunQuestion(*model, it->second, questions[i].question, media);
    scores.push_back(Score(questions[i], std::move(run), it->second));
    Err(core::ProgressLine(i + 1, questions.size(), scores.back()));
    // Written after every question, so a long run that is stopped keeps
    // what it measured.
    if (!report_path.empty()) WriteReport(report_path, setting, scores, core::Summarize(scores));
  }
  core::EvalSummary summary = core::Summarize(scores);
  PrintLine(core::TerminalTable(scores, summary));
  if (!report_path.empty()) PrintLine("report: " + report_path);
  // Chart images of a run without --media are removed here, after the table and the last report
  // are out.
  if (!temp_media.is_none()) temp_media.attr("cleanup")();
  return 0;
}

}  // namespace
}  // namespace orvane::py::eval

NB_MODULE(eval, m) {
  orvane::py::InitModule(m);
  m.doc() = "The eval command: answers measured against gold SQL.";
  m.def("add_parser", &orvane::py::eval::AddParser, nb::arg("subparsers"),
        "Adds the eval subcommand's parser to an argparse subparsers object and returns it.");
  m.def("run", &orvane::py::eval::Run, nb::arg("args"),
        "Runs the eval subcommand with its parsed arguments; returns the exit status.");
  m.def("local_model_service", &orvane::py::eval::LocalModelService,
        "The running local model as a QueryFlow openai_service dict; ValueError when none runs.");
}
