/*
 * Starts one program with posix_spawn and turns the way it ended into a ChildStatus. RunChild
 * checks and converts the arguments, has SpawnSetup prepare the child's descriptors and signals,
 * then blocks in waitpid. Whether the child ends by itself, the wait fails or the caller cancels,
 * RunChild tries to reap it before leaving, so that no zombie stays behind.
 */
#include "analysis/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace orvane::analysis {
namespace {

// Owns the spawn attribute objects for the duration of one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  // A copy would destroy the same spawn objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void Configure() {
    // Descriptors beyond the three standard ones are the host's business.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    // A signal set to be ignored stays ignored across exec, unlike one with a handler, so these
    // two must be reset explicitly.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    // The mask is inherited as well: if the calling thread blocked SIGTERM, the child would start
    // with it blocked and RunChild could not stop it that way.
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr_, &empty);
    // Without these flags posix_spawn ignores both sets stored above.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

ChildStatus FromWaitStatus(int status) {
  ChildStatus result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Waits without giving up; used once the child has been told to stop.
int ReapBlocking(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::string ChildStatus::Describe() const {
  if (exited) return "exit status " + std::to_string(exit_code);
  return "killed by signal " + std::to_string(signal);
}

ChildStatus RunChild(const std::vector<std::string>& argv) {
  if (argv.empty()) throw ValueError("no program given to run");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    // The child sees C strings, so an argument "ab\0cd" would arrive cut to "ab".
    if (a.find('\0') != std::string::npos) {
      throw ValueError("an argument for '" + argv[0] + "' contains a NUL character");
    }
    // The pointers refer to the strings in argv, which outlive the spawn call.
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  SpawnSetup setup;
  setup.Configure();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
  // posix_spawn returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) {
    throw ChildStartError("cannot start '" + argv[0] + "': " + std::strerror(rc));
  }

  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid, &status, 0);
    if (got == pid) return FromWaitStatus(status);
    if (got < 0 && errno != EINTR) {
      // Saved first, because kill and waitpid may overwrite errno.
      int err = errno;
      kill(pid, SIGTERM);
      ReapBlocking(pid);
      throw Error("waiting for '" + argv[0] + "' failed: " + std::strerror(err));
    }
    if (CancelRequested()) {
      kill(pid, SIGTERM);
      ReapBlocking(pid);
      ThrowCancelled();
    }
  }
}

}  // namespace orvane::analysis
