// Runs one piece of analysis code in a confined child of a warm worker and
// gives the outcome the flow records: success with everything printed, or
// failure with the error text "Kind: message".
#pragma once

#include <string>
#include <vector>

#include "analysis/sandbox/analysis_worker.h"
#include "analysis/sandbox/sandbox_settings.h"

namespace orvane::analysis::sandbox {

struct CodeOutcome {
  bool success = false;
  std::string output;  // on success: all the code printed
  std::string error;   // on failure: "Kind: message"
};

// Runs code with the working directory cwd; writable lists the extra trees
// (besides cwd) the code may write, such as the media directory. Every
// failure of the code, including a limit it ran into, is an outcome, not
// an exception. Throws Error only when no worker can be started at all.
// Thread-safe; concurrent calls use separate workers.
CodeOutcome RunAnalysisCode(const WorkerOptions& options, const RunLimits& limits,
                            const std::string& code, const std::string& cwd,
                            const std::vector<std::string>& writable);

// The error text for a run that ended without the code's own report.
std::string DescribeAbnormalEnd(const RunEnd& end, const RunLimits& limits);

// What isolation a worker for these options gets (starts one if needed).
WorkerInfo ProbeWorker(const WorkerOptions& options);

}  // namespace orvane::analysis::sandbox
