/*
 * Finds out which tables a question needs by making a chat model call one function with their
 * names. Invoke takes the table names from the state, cuts them to a shortlist if one is offered,
 * and has GetTools write names and schemas into the tool definition from the YAML file. The
 * request then goes to AskUntilUsable together with ReadPickerReply, which either returns the
 * call's arguments or throws ReplyError. InvokeAsStep wraps this for a caller that wants just the
 * table list.
 */
#include "picker/relevant_table_picker.h"

#include "common/console.h"
#include "common/errors.h"
#include "common/json_text.h"
#include "common/python_repr.h"
#include "llm/reask.h"
#include "llm/reply_json.h"
#include "picker/yaml_data.h"
#include "shortlist/shortlist.h"

namespace orvane::picker {
namespace {

// An unset and an empty setting are treated alike. The message gives the setting's name and not
// its value, since one of them is the API key.
std::string Required(const std::optional<std::string>& v, const char* name) {
  if (!v || v->empty()) throw ValueError(std::string("the deployment settings lack ") + name);
  return *v;
}

llm::ServiceSettings ServiceFor(const settings::AzureDeployment& config) {
  llm::ServiceSettings s;
  s.kind = llm::ServiceKind::kAzure;
  s.base_url = Required(config.azure_endpoint, "azure_endpoint");
  s.api_key = Required(config.api_key, "api_key");
  s.api_version = Required(config.api_version, "api_version");
  s.deployment = Required(config.azure_deployment, "azure_deployment");
  s.http = llm::ChatHttpSettings(kPickerTimeoutSeconds);
  return s;
}

// Returns a reference into the map, so edits made through it reach the whole tool definition. The
// path is the dotted prefix for error messages and brings its own final dot: "relevant_tables."
// and "items" give "relevant_tables.items".
Map& Member(Map& map, const char* key, const char* path) {
  Value* v = map.Find(key);
  if (!v) throw KeyError(std::string(path) + key);
  return v->AsMap(std::string(path) + key);
}

std::string Join(const std::vector<std::string>& names, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

// What the shortlist ranks by: the user's question and, after a rewrite,
// the rewritten one too (it names the database's own terms).
std::string ShortlistQuestion(const graph::StateView& state) {
  // Either text may be missing or not a string and is then skipped, so the result can be empty.
  // The newline keeps the last word of one question from running into the next.
  std::string text;
  for (const char* key : {"user_question", "rewritten_question"})
    if (const Value* v = state.Find(key); v && v->is_string()) text += v->AsString(key) + "\n";
  return text;
}

}  // namespace

// Checks the reply from the outside in and turns each mismatch into a ReplyError that says what is
// wrong. It returns the whole arguments object, extra fields included; an empty table list passes.
Map ReadPickerReply(const nlohmann::ordered_json& reply) {
  const std::string prefix = std::string("reply does not fit ") + kFunctionName + ": ";
  const nlohmann::ordered_json* call = nullptr;
  try {
    // at() throws for a missing key, a short array and a wrong type alike, so one handler covers
    // the whole chain.
    call = &reply.at("choices").at(0).at("message").at("tool_calls").at(0);
  } catch (const nlohmann::json::exception&) {
    throw llm::ReplyError(prefix + "the reply carries no call of function '" + kFunctionName + "'");
  }
  auto fn = call->find("function");
  if (fn == call->end() || !fn->is_object()) throw llm::ReplyError(prefix + "its tool call has no function");
  // Only a text name that differs is refused; a call without a name goes on to the argument
  // checks.
  if (auto name = fn->find("name"); name != fn->end() && name->is_string() && *name != kFunctionName)
    throw llm::ReplyError(prefix + "the reply calls function '" + name->get<std::string>() + "', not '" +
                          kFunctionName + "'");
  auto arguments = fn->find("arguments");
  if (arguments == fn->end() || !arguments->is_string())
    throw llm::ReplyError(prefix + "the arguments of the function call are not a text");
  std::string problem;
  // The arguments are JSON text of their own and need a second parse. Failure shows as a discarded
  // value, with the reason in problem.
  nlohmann::ordered_json args = llm::ParseReplyJson(arguments->get<std::string>(), &problem);
  if (args.is_discarded())
    throw llm::ReplyError(prefix + "the function arguments are not valid JSON (" + problem + ")");
  if (!args.is_object()) throw llm::ReplyError(prefix + "the function arguments are not a JSON object");
  auto tables = args.find("relevant_tables");
  if (tables == args.end()) throw llm::ReplyError(prefix + "field 'relevant_tables' is missing");
  if (!tables->is_array()) throw llm::ReplyError(prefix + "field 'relevant_tables' must be a list of texts");
  for (const auto& t : *tables)
    if (!t.is_string()) throw llm::ReplyError(prefix + "field 'relevant_tables' must be a list of texts");
  return ValueFromJson(args).AsMap();
}

// Undoes Join with ", ". A comma without a blank does not split, so "a, b,c" gives "a" and "b,c";
// an empty text gives one empty name, not an empty list.
std::vector<std::string> SplitOnCommaBlank(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(", ", start);
    if (pos == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 2;
  }
}

// Members are initialised in declaration order, so client_ has to be declared before model_name_:
// ServiceFor throws on a missing deployment name before the dereference here.
RelevantTablePicker::RelevantTablePicker(const settings::AzureDeployment& config,
                                         std::shared_ptr<sql::Database> db, std::string tool_file)
    : client_(ServiceFor(config)),
      model_name_(*config.azure_deployment),
      schema_info_tool_(std::move(db)),
      tool_file_(std::move(tool_file)) {}

namespace {

// Replaces just the two time limits; retries, TLS and the other HTTP settings stay as the caller
// chose them.
llm::ServiceSettings WithPickerTimeout(llm::ServiceSettings s) {
  net::HttpClientSettings env = llm::ChatHttpSettings(kPickerTimeoutSeconds);
  s.http.timeout_seconds = env.timeout_seconds;
  s.http.connect_timeout_seconds = env.connect_timeout_seconds;
  return s;
}

}  // namespace

RelevantTablePicker::RelevantTablePicker(llm::ServiceSettings service, std::string model_name,
                                         std::shared_ptr<sql::Database> db, std::string tool_file)
    : client_(WithPickerTimeout(std::move(service))),
      model_name_(std::move(model_name)),
      schema_info_tool_(std::move(db)),
      tool_file_(std::move(tool_file)) {}

// Starts from the file on each call instead of reusing a filled definition, so names and schemas
// from earlier questions do not pile up in the description.
Value RelevantTablePicker::GetTools(const std::vector<std::string>& table_names) {
  std::string names = Join(table_names, ", ");
  std::string schemas = schema_info_tool_.Run(names);
  Value tools = Value(List{LoadYamlFile(tool_file_)});
  // This reference and those derived from it point into tools, which is how the edits below end up
  // in the returned value.
  Map& tool = tools.AsList()[0].AsMap("the tool definition");
  Map& rt = Member(Member(Member(Member(tool, "function", ""), "parameters", "function."), "properties",
                          "function.parameters."),
                   "relevant_tables", "function.parameters.properties.");
  const Value* old = rt.Find("description");
  if (!old) throw KeyError("function.parameters.properties.relevant_tables.description");
  // The old description lives inside rt, so the new text is built in full before Set replaces it.
  rt.Set("description", Value(old->AsString("the relevant_tables description") +
                              "Here is the list table name, you can choose from: " + names + ".\n" +
                              "And the schema from all tables: " + schemas));
  Map& table_name = Member(Member(Member(rt, "items", "relevant_tables."), "properties", "relevant_tables.items."),
                           "table_name", "relevant_tables.items.properties.");
  // The enum repeats the names of the description, so a shortlist limits both places.
  List enumeration;
  for (const auto& n : table_names) enumeration.push_back(Value(n));
  table_name.Set("enum", Value(std::move(enumeration)));
  return tools;
}

Map RelevantTablePicker::Invoke(const graph::StateView& state) {
  // The model is sent the user's own wording, or null when there is none; a rewritten question
  // influences the shortlist alone.
  const Value* question = state.Find("user_question");
  std::string names_text = state.At("table_names_from_db").AsString("table_names_from_db");
  std::vector<std::string> names = SplitOnCommaBlank(names_text);
  // A schema too large to show whole: the picker chooses from a shortlist.
  if (auto shortlisted = shortlist::ShortlistFor(schema_info_tool_.db(), ShortlistQuestion(state), names))
    names = std::move(*shortlisted);
  Value tools = GetTools(names);
  // The level is tested first because rendering the tools, with their schemas, is wasted work when
  // debug logging is off.
  if (LogIsEnabled(kPickerLogger, LogLevel::kDebug))
    Log(kPickerLogger, LogLevel::kDebug, "Tools: " + PythonRepr(tools));

  nlohmann::ordered_json body;
  body["model"] = model_name_;
  body["messages"] = nlohmann::ordered_json::array(
      {{{"role", "user"}, {"content", question ? ValueToJson(*question) : nullptr}}});
  body["tools"] = ValueToJson(tools);
  // Forces a call of this one function, the same name ReadPickerReply insists on.
  body["tool_choice"] = {{"type", "function"}, {"function", {{"name", kFunctionName}}}};
  body["temperature"] = 0.0;
  // The arguments with the chosen table names must fit within this many tokens.
  body["max_tokens"] = 800;
  body["top_p"] = 0.95;
  body["frequency_penalty"] = 0;
  body["presence_penalty"] = 0;
  body["stop"] = nullptr;
  // The body is moved away here and must not be used afterwards.
  Map parsed = llm::AskUntilUsable<Map>(client_, std::move(body), reply_retries_, &ReadPickerReply);
  if (LogIsEnabled(kPickerLogger, LogLevel::kDebug))
    Log(kPickerLogger, LogLevel::kDebug, "Function_args: " + PythonRepr(Value(parsed)));
  return parsed;
}

// Keeps the table list and drops other fields the model may have added, so they do not get into
// the step's result.
Map RelevantTablePicker::InvokeAsStep(const graph::StateView& state) {
  Map args = Invoke(state);
  return Map{{"relevant_tables", args.At("relevant_tables")}};
}

}  // namespace orvane::picker
