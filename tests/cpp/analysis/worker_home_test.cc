// Worker folders left behind by hosts that were killed are swept; those of
// live hosts, and folders that are not ours, are not.
#include "analysis/sandbox/worker_home.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace orvane::analysis::sandbox {
namespace {

namespace fs = std::filesystem;

class WorkerHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/worker-home-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    const char* old = getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (old) old_tmpdir_ = old;
    setenv("TMPDIR", base_.c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir_) setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else unsetenv("TMPDIR");
    fs::remove_all(base_);
  }

  // A host process that makes its worker folder and is then killed,
  // leaving the folder behind. Returns the folder.
  std::string FolderOfAKilledHost() {
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    pid_t pid = fork();
    if (pid == 0) {
      WorkerHome home = MakeWorkerHome();
      std::string line = home.path + "\n";
      (void)!write(report[1], line.data(), line.size());
      pause();
      _exit(0);
    }
    close(report[1]);
    std::string path;
    char c;
    while (read(report[0], &c, 1) == 1 && c != '\n') path += c;
    close(report[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return path;
  }

  std::string base_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_F(WorkerHomeTest, OnlyFoldersOfHostsThatAreGoneAreRemoved) {
  std::string abandoned = FolderOfAKilledHost();
  ASSERT_TRUE(fs::is_directory(abandoned)) << abandoned;
  std::ofstream(abandoned + "/worker.log") << "left behind";

  WorkerHome live = MakeWorkerHome();
  ASSERT_GE(live.lock_fd, 0);
  ASSERT_EQ(fs::path(live.path).parent_path(), fs::path(base_));
  // Same prefix but no lock file (not one of ours, or made by an older
  // version): nothing says its owner is gone.
  fs::create_directory(base_ + "/orvane-analysis-nolock");
  fs::create_directory(base_ + "/something-else");
  std::ofstream(base_ + "/something-else/owner.lock").close();

  // A host's first folder sweeps (once per process); the explicit sweep
  // finds nothing more to remove.
  RemoveAbandonedWorkerHomes(base_);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::is_directory(live.path));
  EXPECT_TRUE(fs::is_directory(base_ + "/orvane-analysis-nolock"));
  EXPECT_TRUE(fs::is_directory(base_ + "/something-else"));

  // Once this host lets go of its folder, the folder is fair game too.
  close(live.lock_fd);
  EXPECT_EQ(RemoveAbandonedWorkerHomes(base_), 1);
  EXPECT_FALSE(fs::exists(live.path));
}

}  // namespace
}  // namespace orvane::analysis::sandbox
