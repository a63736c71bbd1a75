// The last step: composes one text prompt from the question, the queries,
// the newest result, the analysis code and its output, the answer
// instructions and the user's context, and has the model answer it.
#pragma once

#include <memory>
#include <string>

#include "common/value.h"
#include "graph/state_view.h"
#include "llm/chat_model.h"
#include "store/context_store.h"

namespace orvane::flow {

class GenerateResponse {
 public:
  explicit GenerateResponse(std::shared_ptr<llm::ChatModel> model);

  // The prompt for the state and the user's current context texts. An
  // analysis key nothing wrote (pandas_code, python_executed_output) shows
  // as empty text; an empty sql_execution_result is a ValueError.
  static std::string ComposePrompt(const graph::StateView& state, const store::ContextTexts& context);
  // Prints the two console trace lines, logs the two timing lines, and
  // returns final_response and image_path from the model's reply. Reads the
  // context store's current texts on every run.
  Map Invoke(graph::StateView& state);

 private:
  llm::StructuredChatModel model_;
};

}  // namespace orvane::flow
