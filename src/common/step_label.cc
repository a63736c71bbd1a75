/*
 * Keeps the current step name and run number per thread; each StepLabel sets them when built and
 * restores the previous pair when destroyed, so labels must close in reverse order of opening.
 */
#include "common/step_label.h"

#include <atomic>

namespace orvane {
namespace {

const std::string kNoStep;
thread_local const std::string* tls_name = &kNoStep;
thread_local std::uint64_t tls_run = 0;
std::atomic<std::uint64_t> g_runs{0};

}  // namespace

StepLabel::StepLabel(const std::string& name) : previous_name_(tls_name), previous_run_(tls_run) {
  // Stores a pointer, not a copy, so name must outlive the label.
  tls_name = &name;
  tls_run = ++g_runs;
}

StepLabel::~StepLabel() {
  tls_name = previous_name_;
  tls_run = previous_run_;
}

const std::string& StepLabel::CurrentName() { return *tls_name; }
std::uint64_t StepLabel::CurrentRun() { return tls_run; }

}  // namespace orvane
