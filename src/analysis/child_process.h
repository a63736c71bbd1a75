// Runs a program as a child process from an argument list and waits for it.
// No shell is involved: each argument reaches the program exactly as given.
// The child inherits the caller's environment and its standard input,
// output and error, so whatever it prints appears on the host's own streams;
// every other descriptor is closed in the child.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/errors.h"

namespace orvane::analysis {

// How a child ended.
struct ChildStatus {
  bool exited = false;  // ended by exit(); exit_code is valid
  int exit_code = 0;
  int signal = 0;       // when !exited: the signal that ended it

  bool ok() const { return exited && exit_code == 0; }
  // "exit status 1" or "killed by signal 9".
  std::string Describe() const;
};

// The program could not be started at all (missing, not executable).
class ChildStartError : public Error {
 public:
  using Error::Error;
};

// Starts argv[0] (a path; PATH is not searched) with argv as its argument
// vector and blocks until it ends. Signals the host ignores (SIGPIPE,
// SIGXFSZ) are restored to their defaults and the signal mask is cleared in
// the child, as a freshly started program expects.
// Throws ValueError for an empty argv or an argument holding a NUL byte,
// ChildStartError when the program cannot be started, orvane::Cancelled
// when the thread's cancel token asks to stop after a signal interrupted the
// wait (the child is sent SIGTERM and reaped first).
// Thread-safe: touches no shared state except reading the environment.
ChildStatus RunChild(const std::vector<std::string>& argv);

}  // namespace orvane::analysis
