// The graph step running on this thread, for records that say which step
// they belong to (token usage per step). The graph runner opens a label
// around every step call; each opening is a new run of that step.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

class StepLabel {
 public:
  explicit StepLabel(const std::string& name);
  ~StepLabel();
  StepLabel(const StepLabel&) = delete;
  StepLabel& operator=(const StepLabel&) = delete;

  // The innermost open label's step name ("" outside any step) and the
  // number of its run (0 outside any step; unique per opening).
  static const std::string& CurrentName();
  static std::uint64_t CurrentRun();

 private:
  const std::string* previous_name_;
  std::uint64_t previous_run_;
};

}  // namespace orvane
