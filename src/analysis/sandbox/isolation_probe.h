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
  // The wrapper shows the worker the host's file system read-only, with
  // private /tmp and /run and the host's settings and service files hidden.
  bool read_only_root = false;
  // Arguments that go before the worker's own command line.
  std::vector<std::string> prefix;
  // cgroup (v1) hierarchies the worker may create run groups in, by
  // controller ("pids", "memory"); empty when the host cannot write them.
  std::vector<std::pair<std::string, std::string>> cgroups;
};

// The strongest wrapper that works here, no stronger than `cap` ("auto",
// "bwrap", "unshare", "none"). The probe runs a trivial program under each
// candidate once per process and remembers the outcome; a candidate that
// fails is skipped, so a host without user namespaces gets kNone rather
// than an error. Under bwrap the host's file system is bound read-only,
// /tmp, /run and /var/tmp are private (home, the worker's own folder, is
// bound writable into that /tmp), and a ".env" file or ".services" folder
// in working_directory or any folder above it is covered by empty_file
// (an empty regular file) or an empty folder: the settings loader looks
// for ".env" in the same places. Throws ValueError for an unknown cap.
// Thread-safe.
WrapperPlan PlanWrapper(const std::string& cap, const std::string& working_directory = "",
                        const std::string& empty_file = "", const std::string& home = "");

// Spawn attributes for the children the sandbox starts: no blocked
// signals, every signal at its default (the host may ignore some), and a
// process group of the child's own so it can be killed whole.
void InitChildSpawnAttributes(posix_spawnattr_t* attr);

}  // namespace orvane::analysis::sandbox
