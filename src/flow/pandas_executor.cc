/*
 * Builds the step that runs the model's Python code and reports the outcome as state values.
 * Unusable input and failed runs both become python_execution_success = false plus a message,
 * which routing sends to the analysis error handler instead of ending the flow.
 */
#include "flow/pandas_executor.h"

#include <filesystem>

#include "analysis/sandbox/code_runner.h"
#include "flow/step_support.h"

namespace orvane::flow {

namespace sandbox = analysis::sandbox;

graph::StepFn MakePandasExecutorStep(std::shared_ptr<const PandasExecutorConfig> config) {
  return [config](graph::StateView& state) -> Map {
    auto failure = [](std::string error) {
      return Map{{"python_execution_success", false}, {"python_error_message", std::move(error)}};
    };
    // This test comes first because an unusable reply also leaves pandas_code as "", which would
    // otherwise be run as an empty program.
    if (std::string problem = ReplyProblem(state); !problem.empty()) return failure(std::move(problem));
    const Value* code = state.Find("pandas_code");
    if (!code) return failure("KeyError: 'pandas_code'");
    if (!code->is_string())
      return failure("TypeError: compile() arg 1 must be a string, bytes or AST object");

    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    std::vector<std::string> writable;
    if (const Value* save = state.Find("save_path"); save && save->is_string() &&
                                                     !save->AsString().empty()) {
      // A relative save_path is resolved against the host's working directory: with /srv/app,
      // "out/../media" becomes /srv/app/media. If resolving fails, no extra writable path is
      // granted.
      std::filesystem::path media = std::filesystem::absolute(save->AsString(), ec);
      if (!ec) writable.push_back(media.lexically_normal().string());
    }
    sandbox::CodeOutcome outcome = sandbox::RunAnalysisCode(
        config->worker, config->limits, code->AsString(), cwd.string(), writable);
    if (!outcome.success) return failure(std::move(outcome.error));
    return Map{{"python_executed_output", std::move(outcome.output)},
               {"python_execution_success", true}};
  };
}

}  // namespace orvane::flow
