#include "store/context_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_text.h"

namespace orvane::store {
namespace {

namespace fs = std::filesystem;

class ContextStoreDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane_context_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / kContextFile).string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  Map Defaults() { return Map{{kContextPromptKey, Value("")}, {kCustomInstructionsKey, Value("")}}; }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name != kContextFile && name != std::string(kContextFile) + ".lock") out.push_back(name);
    }
    return out;
  }

  fs::path dir_;
  std::string path_;
};

// Eight writer threads used to share one temporary name: half the writes
// failed to rename, readers saw torn files, and a torn file was later
// replaced, losing members. Now every write lands and every read is whole.
TEST_F(ContextStoreDir, ConcurrentWritersAndReadersInOneProcess) {
  constexpr int kThreads = 8, kWrites = 40;
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      ContextFile f = ReadContextFile(path_);
      if (f.source == ContextFile::Source::kUnusable) ++bad_reads;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int k = 0; k < kWrites; ++k) {
        try {
          if (k % 2) {
            UpdateContextFile(path_, "thread" + std::to_string(t), Value(std::int64_t{k}), Defaults());
          } else {
            Map whole = Defaults();
            whole.Set(kContextPromptKey, Value(std::string(1000 + t, 'x')));
            // The whole-map write replaces the members; give it the
            // thread members it knows are there so the count below holds.
            ContextFile now = ReadContextFile(path_);
            if (now.source == ContextFile::Source::kFile) {
              for (const auto& [key, v] : now.values)
                if (key.rfind("thread", 0) == 0) whole.Set(key, v);
            }
            UpdateContextFile(path_, kContextPromptKey, whole.At(kContextPromptKey), whole);
          }
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad_reads, 0) << "of " << reads;
  ContextFile last = ReadContextFile(path_);
  ASSERT_EQ(last.source, ContextFile::Source::kFile);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(last.values.At("thread" + std::to_string(t)).AsInt(), kWrites - 1);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Writers in separate processes each set their own member: the lock file
// orders the read-modify-write of each, so none is lost.
TEST_F(ContextStoreDir, ConcurrentWriterProcessesLoseNoMember) {
  constexpr int kProcesses = 6, kWrites = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      for (int k = 0; k < kWrites; ++k) {
        try {
          UpdateContextFile(path_, "proc" + std::to_string(p) + "_" + std::to_string(k), Value(true), Defaults());
          if (ReadContextFile(path_).source != ContextFile::Source::kFile) code = 2;
        } catch (...) {
          code = 1;
        }
      }
      _exit(code);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ContextFile last = ReadContextFile(path_);
  ASSERT_EQ(last.source, ContextFile::Source::kFile);
  EXPECT_EQ(last.values.size(), 2u + kProcesses * kWrites);
}

// A present file that is not a usable store is moved aside, never
// overwritten; a good file is never replaced by the defaults.
TEST_F(ContextStoreDir, AnUnusableFileIsKeptAsideAndAGoodOneIsMergedInto) {
  std::ofstream(path_) << "{\"context_prompt\": \"half";
  UpdateContextFile(path_, kContextPromptKey, Value("new"), Defaults());
  std::vector<std::string> aside = Leftovers();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].rfind("context.json.malformed-", 0), 0u);
  std::ifstream kept(dir_ / aside[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{\"context_prompt\": \"half");

  // The file now holds a member this writer's defaults do not know.
  WriteContextFile(path_, Map{{kContextPromptKey, Value("a")}, {kCustomInstructionsKey, Value("b")},
                              {"extra", Value("kept")}});
  Map written = UpdateContextFile(path_, kCustomInstructionsKey, Value("c"), Defaults());
  EXPECT_EQ(DumpJsonPythonStyle(Value(written)),
            R"({"context_prompt": "a", "custom_instructions": "c", "extra": "kept"})");
  EXPECT_EQ(ReadContextFile(path_).values, written);
}

}  // namespace
}  // namespace orvane::store
