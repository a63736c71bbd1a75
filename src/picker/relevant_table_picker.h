// The relevant-table step as one forced function call: the tool definition
// file gives the function's schema, completed on every call with the
// database's table names (as an enumeration) and the schema of all tables;
// the call's arguments are the result.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/value.h"
#include "graph/state_view.h"
#include "llm/chat_completions.h"
#include "llm/reask.h"
#include "settings/azure_deployment.h"
#include "sql/tools.h"

namespace orvane::picker {

inline constexpr const char* kPickerLogger = "orvaneai.function_calling.base";
inline constexpr const char* kFunctionName = "select_relevant_tables";
inline constexpr double kPickerTimeoutSeconds = 240.0;

// Python's text.split(", "): "" gives [""], "a,b" gives ["a,b"].
std::vector<std::string> SplitOnCommaBlank(const std::string& text);

// The arguments of the reply's forced call, read leniently (reply_json.h):
// ReplyError unless the reply calls select_relevant_tables with a JSON
// object whose relevant_tables is a list of texts.
Map ReadPickerReply(const nlohmann::ordered_json& reply);

class RelevantTablePicker {
 public:
  // tool_file: the tool definition file, by a path that does not depend on
  // the working directory. ValueError when a deployment field is missing.
  RelevantTablePicker(const settings::AzureDeployment& config, std::shared_ptr<sql::Database> db,
                      std::string tool_file);
  // The same over any chat-completions service (an OpenAI-compatible
  // server): `model_name` goes out as the request's model. The service's
  // time-out is set to kPickerTimeoutSeconds, or the environment's
  // (llm::ChatHttpSettings), and so is its connect time-out.
  RelevantTablePicker(llm::ServiceSettings service, std::string model_name, std::shared_ptr<sql::Database> db,
                      std::string tool_file);

  // A fresh copy of the file's definition, completed for these names: the
  // description gains the name list and the schema of all tables, and
  // items.properties.table_name.enum lists the names. Throws KeyError naming
  // a member the file lacks.
  Value GetTools(const std::vector<std::string>& table_names);
  // The parsed arguments of the forced call (logged at debug level with the
  // tools). A reply that does not fit (ReadPickerReply) is asked for again
  // up to reply_retries() times, then its ReplyError is thrown.
  Map Invoke(const graph::StateView& state);
  // What the step contributes inside a run: relevant_tables only, so that
  // other members a model might add never reach the state.
  Map InvokeAsStep(const graph::StateView& state);

  int reply_retries() const { return reply_retries_; }
  // ValueError when negative.
  void set_reply_retries(int retries) {
    llm::CheckReplyRetries(retries);
    reply_retries_ = retries;
  }

  const std::string& model_name() const { return model_name_; }
  const std::string& tool_file() const { return tool_file_; }

 private:
  llm::ChatCompletionsClient client_;
  std::string model_name_;
  sql::SchemaInfoTool schema_info_tool_;
  std::string tool_file_;
  int reply_retries_ = llm::kDefaultReplyRetries;
};

}  // namespace orvane::picker
