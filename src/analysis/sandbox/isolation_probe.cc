#include "analysis/sandbox/isolation_probe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include "common/errors.h"

extern char** environ;

namespace orvane::analysis::sandbox {
namespace {

std::optional<std::string> FindProgram(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin", "/sbin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

}  // namespace

void InitChildSpawnAttributes(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
  posix_spawnattr_setpgroup(attr, 0);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

namespace {

// Runs argv with no input or output, waits at most a few seconds, and
// tells whether it exited with status 0.
bool RunsCleanly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  InitChildSpawnAttributes(&attr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0 && errno != EINTR) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

std::vector<std::string> BubblewrapPrefix(const std::string& bwrap) {
  // The file system stays the host's (Landlock narrows it per run); the
  // worker gets private pids, /proc and /dev, no network, no IPC with the
  // host, a new session so it cannot push input into a terminal, and it
  // ends with the process that started it.
  return {bwrap,           "--unshare-user", "--unshare-net",  "--unshare-ipc",
          "--unshare-uts", "--unshare-pid",  "--unshare-cgroup-try", "--new-session", "--die-with-parent",
          "--bind",        "/",              "/",              "--proc",
          "/proc",         "--dev",          "/dev"};
}

std::vector<std::string> UnsharePrefix(const std::string& unshare, bool pids) {
  std::vector<std::string> prefix = {unshare, "--user", "--map-root-user", "--net"};
  if (pids) {
    for (const char* a : {"--pid", "--fork", "--kill-child", "--mount", "--mount-proc"})
      prefix.push_back(a);
  }
  prefix.push_back("--");
  return prefix;
}

struct Probed {
  std::optional<std::vector<std::string>> bwrap;
  std::optional<std::vector<std::string>> unshare;
  bool unshare_pids = false;
};

const Probed& Probe() {
  static std::once_flag once;
  static Probed probed;
  std::call_once(once, [] {
    std::string truth = FindProgram("true").value_or("/bin/true");
    if (auto bwrap = FindProgram("bwrap")) {
      auto prefix = BubblewrapPrefix(*bwrap);
      auto argv = prefix;
      argv.push_back(truth);
      if (RunsCleanly(argv)) probed.bwrap = prefix;
    }
    if (auto unshare = FindProgram("unshare")) {
      for (bool pids : {true, false}) {
        auto prefix = UnsharePrefix(*unshare, pids);
        auto argv = prefix;
        argv.push_back(truth);
        if (RunsCleanly(argv)) {
          probed.unshare = prefix;
          probed.unshare_pids = pids;
          break;
        }
      }
    }
  });
  return probed;
}

}  // namespace

WrapperPlan PlanWrapper(const std::string& cap, const std::string& working_directory,
                        const std::string& empty_file) {
  int start;
  if (cap == "auto" || cap == "bwrap") start = 0;
  else if (cap == "unshare") start = 1;
  else if (cap == "none") start = 2;
  else
    throw ValueError("isolation must be one of \"auto\", \"bwrap\", \"unshare\", \"none\", not \"" +
                     cap + "\"");
  WrapperPlan plan;
  if (start == 2) return plan;
  const Probed& probed = Probe();
  if (start == 0 && probed.bwrap) {
    plan.level = Isolation::kBubblewrap;
    plan.private_pids = true;
    plan.prefix = *probed.bwrap;
    // The settings file in the working directory holds keys; the code sees
    // an empty file in its place.
    std::string env_file = working_directory + "/.env";
    struct stat st;
    if (!working_directory.empty() && !empty_file.empty() && stat(env_file.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      plan.prefix.push_back("--ro-bind");
      plan.prefix.push_back(empty_file);
      plan.prefix.push_back(env_file);
    }
    plan.prefix.push_back("--");
    return plan;
  }
  if (probed.unshare) {
    plan.level = Isolation::kUnshare;
    plan.private_pids = probed.unshare_pids;
    plan.prefix = *probed.unshare;
  }
  return plan;
}

}  // namespace orvane::analysis::sandbox
