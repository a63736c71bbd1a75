#include "analysis/sandbox/analysis_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "analysis/sandbox/isolation_probe.h"
#include "analysis/sandbox/worker_home.h"
#include "common/cancel.h"
#include "common/errors.h"
#include "common/json_parse.h"

namespace orvane::analysis::sandbox {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr char kReady = 'Y';
constexpr char kRun = 'R';
constexpr char kStarted = 'S';
constexpr char kEnded = 'E';
constexpr char kKill = 'K';
// Headroom over the output cap for the report's JSON escaping.
constexpr std::size_t kFrameSlack = 1 << 20;

Clock::time_point After(double seconds) {
  return Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

// Only what an interpreter needs: nothing of the host's secrets (model keys,
// database passwords, the vendor key) reaches the worker.
std::vector<std::string> WorkerEnvironment(const WorkerOptions& options, const std::string& home) {
  auto host = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
  };
  std::vector<std::string> env;
  env.push_back(std::string("PATH=") + (host("PATH") ? host("PATH") : "/usr/local/bin:/usr/bin:/bin"));
  env.push_back("HOME=" + home);
  env.push_back("TMPDIR=" + home);
  env.push_back(std::string("LANG=") + (host("LANG") ? host("LANG") : "C.UTF-8"));
  for (const char* name : {"LC_ALL", "LC_CTYPE", "TZ"})
    if (const char* v = host(name)) env.push_back(std::string(name) + "=" + v);
  env.push_back("MPLBACKEND=agg");
  env.push_back("MPLCONFIGDIR=" + home + "/matplotlib");
  env.push_back("PYTHONDONTWRITEBYTECODE=1");
  env.push_back("PYTHONIOENCODING=utf-8");
  // Forked children must not inherit half of a thread pool.
  for (const char* name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"})
    env.push_back(std::string(name) + "=1");
  if (!options.python_path.empty()) env.push_back("PYTHONPATH=" + options.python_path);
  return env;
}

// Workers are started from one thread that lives as long as the process:
// the kernel's parent-death signal follows the thread that started a
// process, and the host's threads (or a graph's step threads) may end long
// before the worker should.
class LauncherThread {
 public:
  static LauncherThread& Get() {
    static LauncherThread* launcher = new LauncherThread();
    return *launcher;
  }

  // Runs fn on the launcher thread and waits for its result.
  int Call(const std::function<int()>& fn) {
    std::packaged_task<int()> task(fn);
    std::future<int> result = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  LauncherThread() {
    std::thread([this] {
      for (;;) {
        std::packaged_task<int()> task;
        {
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait(lock, [this] { return !tasks_.empty(); });
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        task();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<int()>> tasks_;
};

// Waits for the worker answer to the thread's cancel token.
const std::function<void()>& CancelCheck() {
  static const std::function<void()> check = [] { ThrowIfCancelled(); };
  return check;
}

}  // namespace

std::unique_ptr<AnalysisWorker> AnalysisWorker::Spawn(const WorkerOptions& options) {
  if (options.interpreter.empty()) throw ValueError("the analysis worker needs an interpreter path");
  if (options.script.empty()) throw ValueError("the analysis worker needs its script path");
  std::unique_ptr<AnalysisWorker> w(new AnalysisWorker());
  w->options_ = options;
  w->key_ = options.Key();
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  WorkerHome home = MakeWorkerHome();
  w->home_ = home.path;
  w->home_lock_ = home.lock_fd;
  std::string empty_file = w->home_ + "/empty";
  std::ofstream(empty_file).close();
  // Readable by the unprivileged user the runs switch to.
  std::filesystem::permissions(empty_file, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read, ec);
  // What the worker starts from: the interpreter's folders (a virtual
  // environment's root holds its pyvenv.cfg), the script's folder and the
  // module path.
  std::vector<std::string> keep_visible;
  {
    namespace fs = std::filesystem;
    fs::path interpreter(options.interpreter);
    fs::path bin = interpreter.parent_path();
    keep_visible.push_back(bin.parent_path().string());
    fs::path real = fs::weakly_canonical(interpreter, ec);
    if (!ec) keep_visible.push_back(real.parent_path().parent_path().string());
    keep_visible.push_back(fs::path(options.script).parent_path().string());
    std::string entry;
    for (std::size_t i = 0; i <= options.python_path.size(); ++i) {
      if (i == options.python_path.size() || options.python_path[i] == ':') {
        if (!entry.empty()) keep_visible.push_back(entry);
        entry.clear();
      } else {
        entry += options.python_path[i];
      }
    }
  }
  try {
    w->plan_ = PlanWrapper(options.isolation, cwd, empty_file, w->home_, keep_visible);
  } catch (...) {
    std::filesystem::remove_all(w->home_, ec);
    throw;
  }

  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0) throw Error("cannot create a pipe for the analysis worker");
  if (pipe2(up, O_CLOEXEC) != 0) {
    close(down[0]);
    close(down[1]);
    throw Error("cannot create a pipe for the analysis worker");
  }
  // Move the worker's ends above the numbers they get in the worker, so
  // the dup2 actions below cannot overwrite each other.
  int child_in = fcntl(down[0], F_DUPFD_CLOEXEC, 10);
  int child_out = fcntl(up[1], F_DUPFD_CLOEXEC, 10);
  close(down[0]);
  close(up[1]);
  if (child_in < 0 || child_out < 0) {
    for (int fd : {child_in, child_out, down[1], up[0]})
      if (fd >= 0) close(fd);
    std::filesystem::remove_all(w->home_, ec);
    throw Error("cannot set up the pipes of the analysis worker");
  }

  std::vector<std::string> argv = w->plan_.prefix;
  argv.push_back(options.interpreter);
  argv.push_back("-s");
  argv.push_back(options.script);
  argv.push_back("3");
  argv.push_back("4");
  Json setup = {{"read_only_root", w->plan_.read_only_root}, {"home", w->home_},
                {"cgroups", Json::object()}};
  for (const auto& [controller, dir] : w->plan_.cgroups) setup["cgroups"][controller] = dir;
  argv.push_back(setup.dump());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env = WorkerEnvironment(options, w->home_);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string log_path = w->home_ + "/worker.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, child_in, 3);
  posix_spawn_file_actions_adddup2(&actions, child_out, 4);
  posix_spawnattr_t attr;
  InitChildSpawnAttributes(&attr);
  pid_t pid = -1;
  int rc = LauncherThread::Get().Call(
      [&] { return posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data()); });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(child_in);
  close(child_out);
  if (rc != 0) {
    close(down[1]);
    close(up[0]);
    std::filesystem::remove_all(w->home_, ec);
    throw Error("cannot start the analysis worker " + std::string(args[0]) + ": " +
                std::strerror(rc));
  }
  w->pid_ = pid;
  w->to_worker_ = down[1];
  w->from_worker_ = up[0];
  w->reader_ = std::make_unique<FrameReader>(w->from_worker_);
  w->info_.isolation = w->plan_.level;
  return w;
}

AnalysisWorker::~AnalysisWorker() {
  if (to_worker_ >= 0) close(to_worker_);  // the worker exits on EOF
  if (from_worker_ >= 0) close(from_worker_);
  if (pid_ > 0) {
    if (alive_ && ready_) {
      // Give it a moment to leave by itself, then make sure.
      for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  std::error_code ec;
  if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  if (home_lock_ >= 0) close(home_lock_);
}

void AnalysisWorker::Kill() {
  alive_ = false;
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
  }
}

bool AnalysisWorker::StillUsable() {
  if (!alive_ || pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    alive_ = false;
    return false;
  }
  if (ready_) {
    // An idle worker says nothing: readable data or a hang-up means it broke.
    pollfd p{from_worker_, POLLIN, 0};
    if (poll(&p, 1, 0) != 0) {
      Kill();
      return false;
    }
  }
  return true;
}

std::string AnalysisWorker::LogTail() const {
  std::ifstream in(home_ + "/worker.log");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

const WorkerInfo& AnalysisWorker::WaitReady() {
  if (ready_) return info_;
  if (!alive_) throw Error("the analysis worker has stopped");
  Frame frame;
  ReadStatus status;
  try {
    // Counted from the request, not the start: a worker started long ago
    // (a host idle since) still gets its whole allowance.
    status = reader_->Read(After(options_.start_seconds), kFrameSlack, &frame, CancelCheck());
  } catch (...) {
    Kill();
    throw;
  }
  if (status != ReadStatus::kFrame || frame.tag != kReady) {
    Kill();
    std::string why = status == ReadStatus::kTimeout
                          ? "did not become ready within " + std::to_string(options_.start_seconds) +
                                " seconds"
                          : "stopped while starting";
    std::string tail = LogTail();
    throw Error("the analysis worker (" + options_.interpreter + ") " + why +
                (tail.empty() ? std::string() : ": " + tail));
  }
  Json info = ParseJsonOrDiscarded(frame.payload);
  if (info.is_object()) {
    info_.seccomp = info.value("seccomp", false);
    info_.landlock_abi = info.value("landlock", 0);
    if (info.contains("modules") && info["modules"].is_array())
      for (const auto& m : info["modules"])
        if (m.is_string()) info_.modules.push_back(m.get<std::string>());
    if (info.contains("missing") && info["missing"].is_array())
      for (const auto& m : info["missing"])
        if (m.is_string()) info_.missing.push_back(m.get<std::string>());
  }
  if (plan_.level == Isolation::kNone)
    info_.missing.insert(info_.missing.begin(), "network namespace (no wrapper works here)");
  ready_ = true;
  return info_;
}

RunEnd AnalysisWorker::Run(const std::string& code, const std::string& cwd,
                           const std::vector<std::string>& writable, const RunLimits& limits) {
  RunEnd end;
  auto fail = [&] {
    Kill();
    end.worker_failed = true;
    return end;
  };
  if (!alive_) return fail();
  WaitReady();
  Json job = {
      {"code", code},
      {"cwd", cwd},
      {"rw_paths", writable},
      {"cpu_seconds", limits.cpu_seconds},
      {"memory_bytes", limits.memory_bytes},
      {"file_size_bytes", limits.file_size_bytes},
      {"output_cap", limits.output_bytes},
      {"process_limit", limits.process_limit},
  };
  std::string payload = job.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto deadline = limits.wall_seconds > 0 ? After(limits.wall_seconds) : Clock::time_point::max();
  if (!WriteFrame(to_worker_, kRun, payload)) return fail();

  std::size_t max_frame =
      (limits.output_bytes > 0 ? static_cast<std::size_t>(limits.output_bytes) * 6 : 1u << 30) +
      kFrameSlack;
  Frame frame;
  // The worker answers "started" at once; a silent worker is a broken one.
  ReadStatus status = reader_->Read(After(options_.kill_grace_seconds + 5), kFrameSlack, &frame);
  if (status != ReadStatus::kFrame || frame.tag != kStarted) return fail();
  Json started = ParseJsonOrDiscarded(frame.payload);
  int child = started.is_object() ? started.value("pid", 0) : 0;
  if (child <= 0) return fail();

  try {
    status = reader_->Read(deadline, max_frame, &frame, CancelCheck());
  } catch (...) {
    // The host gave up waiting: end the run and drop this worker, whose
    // protocol is now mid-run.
    if (!plan_.private_pids) kill(-child, SIGKILL);
    Kill();
    throw;
  }
  if (status == ReadStatus::kTimeout) {
    end.timed_out = true;
    // The child stays unreaped until the next request, so its group id is
    // still its own: signalling it cannot reach an unrelated process.
    if (!plan_.private_pids) kill(-child, SIGKILL);
    if (!WriteFrame(to_worker_, kKill, "{}")) return fail();
    status = reader_->Read(After(options_.kill_grace_seconds), max_frame, &frame);
  }
  if (status != ReadStatus::kFrame || frame.tag != kEnded) {
    bool timed_out = end.timed_out;
    fail();
    end.timed_out = timed_out;
    return end;
  }
  Json report = ParseJsonOrDiscarded(frame.payload);
  if (!report.is_object()) return fail();
  // The report relays what the child wrote, which the code could have
  // tampered with: a field of the wrong type counts as no report.
  try {
    ReadReport(report, &end);
  } catch (const Json::exception&) {
    end = RunEnd();
    end.garbled = true;
  }
  return end;
}

void AnalysisWorker::ReadReport(const nlohmann::json& report, RunEnd* out) {
  RunEnd& end = *out;
  end.exited = report.value("status", "") == "exited";
  end.exit_code = report.value("code", 0);
  end.signal = report.value("signal", 0);
  if (report.contains("result") && report["result"].is_object()) {
    const Json& result = report["result"];
    end.ok = result.value("ok", false);
    end.output_overflow = result.value("output_overflow", false);
    if (result.contains("output") && result["output"].is_string())
      end.output = result["output"].get<std::string>();
    if (result.contains("error") && result["error"].is_string())
      end.error = result["error"].get<std::string>();
  }
}

}  // namespace orvane::analysis::sandbox
