/*
 * Has the model write a SQL query, or correct earlier ones using the results they produced.
 * GenerateMessages chooses between two templates by sql_generation_prompt_type, and Invoke sends
 * the messages and returns the query as a one-entry list. An unusable reply is also returned as an
 * attempt, so the check, execution and error-handling steps can follow their normal path.
 */
#include "flow/sql_generation.h"

#include <chrono>

#include "common/console.h"
#include "common/errors.h"
#include "flow/output_records.h"
#include "flow/step_support.h"
#include "prompts/flow_templates.h"

namespace orvane::flow {

// The {dialect} placeholder is filled from the database's dialect name. The leading blanks inside
// the literals are part of the text the model receives, so reindenting them changes the prompt.
const std::string_view kSqlGenerationSystemText =
    "You are an agent designed to interact with a SQL database.\n"
    "                    Given an input question, create a syntactically correct {dialect} query to run, then look at the results of the query and return the answer.\n"
    "                    Unless the user specifies a specific number of examples they wish to obtain, always limit your query to at most 20 results.\n"
    "                    You can order the results by a relevant column to return the most interesting examples in the database.\n"
    "                    Never query for all the columns from a specific table, only ask for the relevant columns given the question.\n"
    "                    You have access to tools for interacting with the database.\n"
    "                    Only use the below tools. Only use the information returned by the below tools to construct your final answer.\n"
    "                    You MUST double check your query before executing it. If you get an error while executing a query, rewrite the query and try again.\n"
    "\n"
    "                    DO NOT make any DML statements (INSERT, UPDATE, DELETE, DROP etc.) to the database.\n"
    "\n"
    "                    If the question does not seem related to the database, just return \"I don't know\" as the answer.\n"
    "                    \n"
    "                    ";

const std::string_view kSqlGenerationUserText =
    "{user_question}\n"
    " Schemas_from_relevant_tables: {schemas_from_relevant_tables}";

tmpl::ChatTemplate SQLGeneration::MakeGenerateTemplate() {
  return tmpl::ChatTemplate({{"system", tmpl::TextTemplate(kSqlGenerationSystemText)},
                             {"user", tmpl::TextTemplate(kSqlGenerationUserText)}});
}

tmpl::ChatTemplate SQLGeneration::MakeCorrectTemplate() {
  // The two messages use different template syntaxes: the system text takes the default format,
  // while the user text is rendered as Jinja2. Braces edited into one do not mean the same in the
  // other.
  return tmpl::ChatTemplate(
      {{"system", tmpl::TextTemplate(prompts::kSqlPrefix)},
       {"user", tmpl::TextTemplate(prompts::kCorrectSqlTemplate, tmpl::TemplateFormat::kJinja2)}});
}

SQLGeneration::SQLGeneration(std::shared_ptr<sql::Database> db, std::shared_ptr<llm::ChatModel> model)
    : dialect_(db->dialect_name()),
      model_(std::move(model), SQLQueryInput()),
      generate_template_(MakeGenerateTemplate()),
      correct_template_(MakeCorrectTemplate()) {}

std::vector<llm::Message> SQLGeneration::GenerateMessages(const graph::StateView& state) const {
  const Value* mode = state.Find("sql_generation_prompt_type");
  if (mode && *mode == Value("generation")) {
    return generate_template_.FormatMessages(TemplateValues(state, Map{{"dialect", Value(dialect_)}}));
  }
  if (mode && *mode == Value("correction")) {
    const List& queries = state.At("generated_sql_query").AsList("generated_sql_query");
    const List& results = state.At("sql_execution_result").AsList("sql_execution_result");
    List pairs;
    // Each query is matched with the result at the same index, and surplus entries are dropped.
    // For queries ["q1", "q2"] and results ["no such column", "None"], the pairs are ("q1", "no
    // such column") and ("q2", "None"). A query without a result would shift nothing but would be
    // missing from the prompt.
    for (std::size_t i = 0; i < queries.size() && i < results.size(); ++i)
      pairs.push_back(Value(Tuple{{queries[i], results[i]}}));
    return correct_template_.FormatMessages(TemplateValues(
        state, Map{{"dialect", Value(dialect_)}, {"zipped_queries_errors", Value(std::move(pairs))}}));
  }
  // Reached when the prompt type is unset or is neither of the two texts. Invoke's handler catches
  // ReplyError alone, so this error leaves the step.
  throw ValueError("Messages not generated correctly.");
}

Map SQLGeneration::Invoke(graph::StateView& state) {
  auto start = std::chrono::steady_clock::now();
  Map reply;
  try {
    reply = model_.Invoke(GenerateMessages(state));
  } catch (const llm::ReplyError& e) {
    // An attempt without a query: an empty entry keeps queries and results
    // paired, and the execution step records the problem as its result.
    std::string problem = std::string("the model's SQL reply could not be used: ") + e.what();
    Log(kFlowLogger, LogLevel::kWarning, problem);
    // From here the checker does nothing, the execution step stores the problem as this attempt's
    // result with execution_success = false, and the error handler counts the failure. A following
    // correction prompt can then show the pair of "" and the problem text.
    return Map{{"generated_sql_query", Value(List{Value("")})}, {kReplyErrorKey, Value(std::move(problem))}};
  }
  // The time covers building the messages as well as the model call, and is logged just for usable
  // replies.
  Log(kFlowLogger, LogLevel::kInfo, "Invoke generate sql query tooks: " + FormatSeconds(SecondsSince(start)));
  // The query is wrapped in a list because generated_sql_query holds a list, whose last entry the
  // checker replaces and the execution step runs.
  Map out{{"generated_sql_query", Value(List{reply.At("sql_query")})}};
  // Without this, a problem from an earlier attempt would make the checker skip the new query and
  // the execution step refuse it.
  ClearReplyProblem(state, out);
  return out;
}

}  // namespace orvane::flow
