/*
 * Asks the model for Python analysis code, either fresh from the queries and results or as a
 * correction of code that failed. GeneratePrompt picks the form from
 * pandas_generation_prompt_type, Ask sends it and turns an unusable reply into state values, and
 * Invoke clears an old reply problem after a usable one. The error handler switches the type to
 * "correction", and a successful SQL execution sets it back to "generation".
 */
#include "flow/pandas_generation.h"

#include "common/console.h"
#include "common/errors.h"
#include "common/python_repr.h"
#include "flow/output_records.h"
#include "flow/step_support.h"
#include "prompts/flow_templates.h"

namespace orvane::flow {

const std::string_view kPandasCorrectionText =
    "The user asked the following question:\n"
    "            {user_question}\n"
    "\n"
    "            You generated this python code:\n"
    "            {python_code}\n"
    "\n"
    "            It fails with the following error:\n"
    "            {error}\n"
    "\n"
    "            Fix the python code above and return the new python code:";

tmpl::ChatTemplate PandasGenerator::MakeTemplate() {
  return tmpl::ChatTemplate(
      {{"system", tmpl::TextTemplate(prompts::kPandasSystemTemplate, tmpl::TemplateFormat::kJinja2)},
       {"user", tmpl::TextTemplate(prompts::kPandasHumanTemplate, tmpl::TemplateFormat::kJinja2)}});
}

PandasGenerator::PandasGenerator(std::shared_ptr<llm::ChatModel> model)
    : model_(std::move(model), PythonCodeInput()), template_(MakeTemplate()) {}

std::string PandasGenerator::Question(const graph::StateView& state) {
  // The original question must be present and be a string even when a rewrite replaces it. The
  // rewrite starts as "", which selects the original.
  std::string asked = state.At("user_question").AsString("user_question");
  std::string rewritten = state.TextOrEmpty("rewritten_question");
  return rewritten.empty() ? asked : rewritten;
}

std::string PandasGenerator::Correction(const graph::StateView& state) {
  static const tmpl::TextTemplate* correction = new tmpl::TextTemplate(kPandasCorrectionText);
  // After an unusable reply, python_code is "" and error is the problem text the executor
  // recorded, so the same prompt serves that case too.
  return correction->Render(Map{{"user_question", Value(Question(state))},
                                {"python_code", state.At("pandas_code")},
                                {"error", state.At("python_error_message")}});
}

AnalysisPrompt PandasGenerator::GeneratePrompt(const graph::StateView& state) const {
  std::string question = Question(state);
  // Find lets an unset type reach the ValueError below, which then reports it as "unset" rather
  // than as a missing key.
  const Value* type = state.Find("pandas_generation_prompt_type");
  if (type && *type == Value("generation")) {
    const List& queries = state.At("generated_sql_query").AsList("generated_sql_query");
    const List& results = state.At("sql_execution_result").AsList("sql_execution_result");
    List pairs;
    // Pairs are made by position and stop at the shorter list: 3 queries with 2 results give 2
    // pairs, and the last query is left out.
    for (std::size_t i = 0; i < queries.size() && i < results.size(); ++i)
      pairs.push_back(Value(Tuple{{queries[i], results[i]}}));
    return template_.FormatMessages(Map{{"original_question", Value(question)},
                                        {"zipped_queries_results", Value(std::move(pairs))},
                                        {"save_path", state.At("save_path")}});
  }
  if (type && *type == Value("correction")) return Correction(state);
  throw ValueError("pandas_generation_prompt_type must be \"generation\" or \"correction\", not " +
                   (type ? PythonRepr(*type) : std::string("unset")));
}

Map PandasGenerator::Ask(const AnalysisPrompt& prompt) const {
  std::vector<llm::Message> messages;
  // The variant's two forms meet here: a correction text becomes a single user message, a
  // generation prompt is passed on as it is.
  if (auto* text = std::get_if<std::string>(&prompt)) {
    messages.push_back({"user", *text});
  } else {
    messages = std::get<std::vector<llm::Message>>(prompt);
  }
  Map reply;
  try {
    // ReplyError is the one failure turned into state values; other exceptions leave the step.
    reply = model_.Invoke(messages);
  } catch (const llm::ReplyError& e) {
    // No code this time: the executor records the problem as the run's
    // error, and the analysis correction loop takes it from there.
    std::string problem = std::string("the model's code reply could not be used: ") + e.what();
    Log(kFlowLogger, LogLevel::kWarning, problem);
    return Map{{"pandas_code", Value("")}, {kReplyErrorKey, Value(std::move(problem))}};
  }
  return Map{{"pandas_code", reply.At("code")}};
}

Map PandasGenerator::Invoke(graph::StateView& state) {
  Map out = Ask(GeneratePrompt(state));
  // The executor refuses to run while a reply problem stands, so one left by an earlier attempt
  // must go once usable code arrives.
  if (!out.Contains(kReplyErrorKey)) ClearReplyProblem(state, out);
  return out;
}

}  // namespace orvane::flow
