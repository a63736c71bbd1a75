/*
 * Checks run limits before use, names isolation levels and builds the key by which workers are
 * shared.
 */
#include "analysis/sandbox/sandbox_settings.h"

#include <cmath>

#include "common/errors.h"

namespace orvane::analysis::sandbox {

void ValidateLimits(const RunLimits& limits) {
  // NaN compares false with everything, so the sign test alone would let it through.
  if (!std::isfinite(limits.wall_seconds) || limits.wall_seconds < 0)
    throw ValueError("wall_time_limit must be a number of seconds, 0 or more");
  if (limits.cpu_seconds < 0) throw ValueError("cpu_time_limit must be 0 or more seconds");
  if (limits.memory_bytes < 0) throw ValueError("memory_limit must be 0 or more bytes");
  if (limits.output_bytes < 0) throw ValueError("output_limit must be 0 or more bytes");
  if (limits.file_size_bytes < 0) throw ValueError("file_size_limit must be 0 or more bytes");
  if (limits.process_limit < 0) throw ValueError("process_limit must be 0 or more processes");
}

const char* IsolationName(Isolation level) {
  switch (level) {
    case Isolation::kBubblewrap: return "bwrap";
    case Isolation::kUnshare: return "unshare";
    case Isolation::kNone: return "none";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "none";
}

// Timing and pool-size options are left out, so options differing only in those give equal keys.
std::string WorkerOptions::Key() const {
  std::string key;
  for (const std::string* part : {&interpreter, &script, &python_path, &isolation}) {
    key += *part;
    // Ends each part, so "ab", "c" and "a", "bc" stay different keys.
    key += '\0';
  }
  return key;
}

}  // namespace orvane::analysis::sandbox
