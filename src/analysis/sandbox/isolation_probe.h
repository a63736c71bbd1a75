// Finds, once per process, which wrapper can hold the analysis worker on
// this machine, and builds the command line that starts a worker under it.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

#include "analysis/sandbox/sandbox_settings.h"

namespace orvane::analysis::sandbox {

struct WrapperPlan {
  Isolation level = Isolation::kNone;
  // Process ids the worker reports are those of a private pid namespace,
  // so the parent must not signal them itself.
  bool private_pids = false;
  // Arguments that go before the worker's own command line.
  std::vector<std::string> prefix;
};

// The strongest wrapper that works here, no stronger than `cap` ("auto",
// "bwrap", "unshare", "none"). The probe runs a trivial program under each
// candidate once per process and remembers the outcome; a candidate that
// fails is skipped, so a host without user namespaces gets kNone rather
// than an error. Under bwrap, a ".env" file in working_directory is
// covered by empty_file (an empty regular file) when both are given.
// Throws ValueError for an unknown cap. Thread-safe.
WrapperPlan PlanWrapper(const std::string& cap, const std::string& working_directory = "",
                        const std::string& empty_file = "");

// Spawn attributes for the children the sandbox starts: no blocked
// signals, every signal at its default (the host may ignore some), and a
// process group of the child's own so it can be killed whole.
void InitChildSpawnAttributes(posix_spawnattr_t* attr);

}  // namespace orvane::analysis::sandbox
