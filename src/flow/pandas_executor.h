// The analysis-execution step: runs the flow's analysis code in a confined
// child of a warm worker process (never in the host) and records the
// outcome in the state.
#pragma once

#include <memory>

#include "analysis/sandbox/sandbox_settings.h"
#include "graph/core_backend.h"

namespace orvane::flow {

struct PandasExecutorConfig {
  analysis::sandbox::WorkerOptions worker;
  analysis::sandbox::RunLimits limits;
};

// The step. It reads "pandas_code" (and "save_path", whose directory the
// code may write besides the working directory) and returns either
//   {"python_executed_output": <all printed>, "python_execution_success": true}
// or
//   {"python_execution_success": false, "python_error_message": "Kind: message"}.
// A state without "pandas_code" fails the run with "KeyError: 'pandas_code'".
// Throws Error only when no worker can be started at all.
graph::StepFn MakePandasExecutorStep(std::shared_ptr<const PandasExecutorConfig> config);

}  // namespace orvane::flow
