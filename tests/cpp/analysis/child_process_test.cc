#include "analysis/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "analysis/recording_program.h"

namespace orvane::analysis {
namespace {

TEST(RunChild, ReportsHowTheChildEnded) {
  struct Case {
    std::vector<std::string> argv;
    bool ok;
    const char* described;
  };
  const Case cases[] = {
      {{"/bin/true"}, true, "exit status 0"},
      {{"/bin/sh", "-c", "exit 7"}, false, "exit status 7"},
      {{"/bin/sh", "-c", "kill -9 $$"}, false, "killed by signal 9"},
  };
  for (const auto& c : cases) {
    ChildStatus status = RunChild(c.argv);
    EXPECT_EQ(status.ok(), c.ok) << c.argv.back();
    EXPECT_EQ(status.Describe(), c.described) << c.argv.back();
  }
}

TEST(RunChild, PassesEachArgumentVerbatimWithoutAShell) {
  testing::ScratchDir dir;
  testing::RecordingProgram program(dir, "prog");
  ASSERT_TRUE(RunChild({program.path(), "a b;echo hi", "$HOME", "", "*"}).ok());
  EXPECT_EQ(program.Log(), "[a b;echo hi][$HOME][][*]\n");
}

TEST(RunChild, ChildWritesToTheInheritedStandardOutput) {
  ::testing::internal::CaptureStdout();
  ChildStatus status = RunChild({"/bin/echo", "from the child"});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(out, "from the child\n");
}

TEST(RunChild, ClosesDescriptorsBeyondTheStandardThree) {
  int fd = open("/dev/null", O_RDONLY);  // inheritable: no O_CLOEXEC
  ASSERT_GE(fd, 3);
  std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
  EXPECT_EQ(RunChild({"/bin/sh", "-c", probe}).Describe(), "exit status 1");
  close(fd);
}

TEST(RunChild, RestoresSignalsTheHostIgnores) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  ChildStatus status = RunChild({"/bin/sh", "-c", "kill -PIPE $$; exit 0"});
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(status.Describe(), "killed by signal " + std::to_string(SIGPIPE));
}

TEST(RunChild, BadInvocationsThrowClearErrors) {
  EXPECT_THROW(RunChild({}), ValueError);
  EXPECT_THROW(RunChild({std::string("/bin/echo"), std::string("a\0b", 3)}), ValueError);
  try {
    RunChild({"/nonexistent/dir/program"});
    FAIL() << "expected ChildStartError";
  } catch (const ChildStartError& e) {
    EXPECT_STREQ(e.what(), "cannot start '/nonexistent/dir/program': No such file or directory");
  }
}

// Interrupts the waiting thread with SIGUSR1 (no SA_RESTART) every 100 ms
// until the test ends, the way a terminal's Ctrl-C interrupts a host's wait;
// repeating keeps the test sound when the child starts slowly.
class InterruptedWait : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction act {};
    act.sa_handler = [](int) {};
    sigaction(SIGUSR1, &act, &old_);
  }
  void TearDown() override {
    done_ = true;
    if (poker_.joinable()) poker_.join();
    sigaction(SIGUSR1, &old_, nullptr);
  }
  void KeepPoking() {
    pthread_t waiter = pthread_self();
    poker_ = std::thread([this, waiter] {
      while (!done_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done_) pthread_kill(waiter, SIGUSR1);
      }
    });
  }

  struct sigaction old_ {};
  std::atomic<bool> done_{false};
  std::thread poker_;
};

TEST_F(InterruptedWait, StopsTheChildWhenTheTokenSaysSo) {
  int checks = 0;
  CancelToken token([&](CancelToken& t) {
    if (++checks > 0) t.Cancel();
  });
  CancelScope scope(&token);
  auto start = std::chrono::steady_clock::now();
  KeepPoking();
  EXPECT_THROW(RunChild({"/bin/sleep", "30"}), Cancelled);
  EXPECT_EQ(checks, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(InterruptedWait, KeepsWaitingWhenTheTokenDeclines) {
  int checks = 0;
  CancelToken token([&](CancelToken&) { ++checks; });
  CancelScope scope(&token);
  KeepPoking();
  ChildStatus status = RunChild({"/bin/sh", "-c", "sleep 0.6; exit 4"});
  EXPECT_GE(checks, 1);
  EXPECT_EQ(status.Describe(), "exit status 4");
}

}  // namespace
}  // namespace orvane::analysis
