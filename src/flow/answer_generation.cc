/*
 * Turns the finished state into the user-facing answer with a single model call. Invoke fetches
 * the context texts, passes that same local value to ComposePrompt, and sends the resulting text
 * as one user message to a model bound to GenerationOutput. The step runs after a failed SQL loop
 * as well as after a completed analysis, so the prompt must be buildable when the analysis keys
 * were not written.
 */
#include "flow/answer_generation.h"

#include <chrono>

#include "common/console.h"
#include "common/python_repr.h"
#include "flow/output_records.h"
#include "flow/step_support.h"
#include "prompts/answer_preamble.h"

namespace orvane::flow {

GenerateResponse::GenerateResponse(std::shared_ptr<llm::ChatModel> model)
    : model_(std::move(model), GenerationOutput()) {}

std::string GenerateResponse::ComposePrompt(const graph::StateView& state,
                                            const store::ContextTexts& context) {
  // Find gives a null pointer for an absent key, while At throws. A run whose SQL attempts all
  // failed reaches this step without passing the pandas steps, so these two keys are looked up
  // leniently.
  const Value* code = state.Find("pandas_code");
  const Value* output = state.Find("python_executed_output");
  std::string prompt;
  prompt += "User question: " + PythonStr(state.At("user_question")) + "\n";
  // The whole query list is printed here, but the next line takes just the newest result.
  prompt += "SQL query: " + PythonStr(state.At("generated_sql_query")) + "\n";
  prompt += "SQL query result: " + PythonStr(LastEntry(state, "sql_execution_result")) + "\n";
  prompt += "Python code: " + (code && !code->is_none() ? PythonStr(*code) : std::string()) + "\n";
  prompt += "Python executed result: " + (output && !output->is_none() ? PythonStr(*output) : std::string()) + "\n";
  prompt += "Use the above result to address user's question. \n";
  prompt += "use context and instructions below from the user to present your answer in the best way.Only the anwer part";
  prompt += prompts::kFinalNodePrompt;
  prompt += "use context and instructions below";
  prompt += context.context_prompt;
  prompt += context.custom_instructions;
  return prompt;
}

Map GenerateResponse::Invoke(graph::StateView& state) {
  store::ContextTexts context = store::CurrentContext();
  PrintLine("hahahaha : " + context.custom_instructions);
  Log(kFlowLogger, LogLevel::kInfo, "Enter generate response");
  auto start = std::chrono::steady_clock::now();
  std::string prompt = ComposePrompt(state, context);
  PrintLine("General Response prompt: " + prompt);
  // A ReplyError is not caught here, unlike in the generation steps: it leaves the step and the
  // closing timing line is not logged.
  Map reply = model_.Invoke({{"user", prompt}});
  Log(kFlowLogger, LogLevel::kInfo, "Finish generating response, took " + FormatSeconds(SecondsSince(start)));
  return Map{{"final_response", reply.At("final_response")}, {"image_path", reply.At("image_path")}};
}

}  // namespace orvane::flow
