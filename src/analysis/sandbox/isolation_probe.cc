#include "analysis/sandbox/isolation_probe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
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
  // The host's file system read-only with private /tmp, /run and /var/tmp
  // (no host Unix sockets there); private pids, /proc and /dev, no
  // network, no IPC with the host, a new session so it cannot push input
  // into a terminal, and it ends with the process that started it.
  std::vector<std::string> prefix = {bwrap};
  if (geteuid() == 0) {
    // As root, no user namespace: the worker keeps what it needs to drop
    // each run to an unprivileged user, give the run its own mount
    // namespace and cgroups, and end the run's processes. The worker never
    // runs the code itself.
    for (const char* cap : {"CAP_SETUID", "CAP_SETGID", "CAP_SYS_ADMIN", "CAP_KILL", "CAP_FOWNER",
                            "CAP_CHOWN", "CAP_DAC_OVERRIDE"}) {
      prefix.push_back("--cap-add");
      prefix.push_back(cap);
    }
  } else {
    prefix.push_back("--unshare-user");
  }
  for (const char* a : {"--unshare-net", "--unshare-ipc", "--unshare-uts", "--unshare-pid",
                        "--unshare-cgroup-try", "--new-session", "--die-with-parent", "--ro-bind",
                        "/", "/", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--tmpfs",
                        "/run", "--tmpfs", "/var/tmp"})
    prefix.push_back(a);
  return prefix;
}

// Mount points of the cgroup v1 hierarchies of the pids and memory
// controllers, when this process may create groups in them.
std::vector<std::pair<std::string, std::string>> WritableCgroups() {
  std::vector<std::pair<std::string, std::string>> found;
  if (geteuid() != 0) return found;
  FILE* mounts = fopen("/proc/self/mounts", "re");
  if (!mounts) return found;
  char line[4096];
  while (fgets(line, sizeof line, mounts)) {
    char dev[256], dir[1024], type[64], opts[1024];
    if (sscanf(line, "%255s %1023s %63s %1023s", dev, dir, type, opts) != 4) continue;
    if (std::string(type) != "cgroup") continue;
    std::string options = std::string(",") + opts + ",";
    for (const char* controller : {"pids", "memory"})
      if (options.find(std::string(",") + controller + ",") != std::string::npos &&
          access(dir, W_OK) == 0)
        found.emplace_back(controller, dir);
  }
  fclose(mounts);
  return found;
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
                        const std::string& empty_file, const std::string& home) {
  int start;
  if (cap == "auto" || cap == "bwrap") start = 0;
  else if (cap == "unshare") start = 1;
  else if (cap == "none") start = 2;
  else
    throw ValueError("isolation must be one of \"auto\", \"bwrap\", \"unshare\", \"none\", not \"" +
                     cap + "\"");
  WrapperPlan plan;
  plan.cgroups = WritableCgroups();
  if (start == 2) return plan;
  const Probed& probed = Probe();
  if (start == 0 && probed.bwrap) {
    plan.level = Isolation::kBubblewrap;
    plan.private_pids = true;
    plan.read_only_root = true;
    plan.prefix = *probed.bwrap;
    if (!home.empty()) {
      for (const std::string& a : {std::string("--bind"), home, home}) plan.prefix.push_back(a);
      // The host's /tmp and /var/tmp, seen only by the worker: each run
      // binds its working directory and save folders from there when they
      // live in those trees, then unmounts them before the code starts.
      for (const std::string& a : {std::string("--ro-bind"), std::string("/tmp"), home + "/host-tmp",
                                   std::string("--ro-bind"), std::string("/var/tmp"),
                                   home + "/host-var-tmp"})
        plan.prefix.push_back(a);
    }
    for (const auto& [controller, dir] : plan.cgroups)
      for (const std::string& a : {std::string("--bind"), dir, dir}) plan.prefix.push_back(a);
    // Settings files hold keys and the test services' folders hold
    // passwords and sockets: the code sees empty ones in their place,
    // in the working directory and every folder above it.
    if (!working_directory.empty()) {
      std::filesystem::path dir = std::filesystem::path(working_directory).lexically_normal();
      for (;;) {
        struct stat st;
        std::string env_file = (dir / ".env").string();
        if (!empty_file.empty() && stat(env_file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
          for (const std::string& a : {std::string("--ro-bind"), empty_file, env_file})
            plan.prefix.push_back(a);
        std::string services = (dir / ".services").string();
        if (stat(services.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          for (const std::string& a : {std::string("--tmpfs"), services}) plan.prefix.push_back(a);
        if (!dir.has_parent_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
      }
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
