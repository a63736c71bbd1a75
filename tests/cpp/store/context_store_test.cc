#include "store/context_store.h"

#include "store/context_backend.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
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

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The store under test: the file in a fresh directory, or a shared store
// of the test services under a key of its own (tests run in parallel).
std::unique_ptr<ContextBackend> OpenFor(const std::string& kind, const std::string& path, const std::string& key) {
  if (kind == "file") return OpenContextBackendAt("", path);
  if (kind == "redis") return OpenContextBackendAt(EnvOr("ORVANE_TEST_REDIS_URL"), path, key);
  std::string url = "postgresql://" + EnvOr("ORVANE_TEST_PG_USER") + ":" + EnvOr("ORVANE_TEST_PG_PASSWORD") + "@" +
                    EnvOr("ORVANE_TEST_PG_HOST") + ":" + EnvOr("ORVANE_TEST_PG_PORT") + "/" + EnvOr("ORVANE_TEST_PG_DB");
  return OpenContextBackendAt(url, path, key);
}

class ContextBackends : public ContextStoreDir, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    ContextStoreDir::SetUp();
    if (GetParam() == "redis" && EnvOr("ORVANE_TEST_REDIS_URL").empty())
      GTEST_SKIP() << "ORVANE_TEST_REDIS_URL is not set (scripts/services start)";
    if (GetParam() == "postgres" && EnvOr("ORVANE_TEST_PG_PORT").empty())
      GTEST_SKIP() << "ORVANE_TEST_PG_PORT is not set (scripts/services start)";
    key_ = "orvane_test:" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ":" +
           std::to_string(getpid());
    Open()->Write(Defaults());  // also clears what an earlier run left under this key
  }
  std::unique_ptr<ContextBackend> Open() { return OpenFor(GetParam(), path_, key_); }
  std::string key_;
};

// Eight writer threads used to share one temporary name: half the writes
// failed to rename, readers saw torn files, and a torn file was later
// replaced, losing members. Now every write lands, every read is whole, and
// no member update is lost to a concurrent one.
TEST_P(ContextBackends, ConcurrentWritersAndReadersInOneProcess) {
  constexpr int kThreads = 8, kWrites = 30;
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0}, reads{0};
  std::thread reader([&] {
    auto store = Open();
    while (!done) {
      if (store->Read().source != ContextFile::Source::kFile) ++bad_reads;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      auto store = Open();
      for (int k = 0; k < kWrites; ++k) {
        try {
          store->Update("thread" + std::to_string(t), Value(std::int64_t{k}), Defaults());
          store->Update(kContextPromptKey, Value(std::string(1000 + t, 'x')), Defaults());
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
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
  ContextFile last = Open()->Read();
  ASSERT_EQ(last.source, ContextFile::Source::kFile);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(last.values.At("thread" + std::to_string(t)).AsInt(), kWrites - 1);
  if (GetParam() == "file") EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Writers in separate processes each set their own members while they
// read: the lock (file), transaction (Redis) or advisory lock (PostgreSQL)
// orders each read-modify-write, so none is lost and no read is torn.
TEST_P(ContextBackends, ConcurrentWriterProcessesLoseNoMember) {
  constexpr int kProcesses = 6, kWrites = 20;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        auto store = Open();
        for (int k = 0; k < kWrites; ++k) {
          store->Update("proc" + std::to_string(p) + "_" + std::to_string(k), Value(true), Defaults());
          if (store->Read().source != ContextFile::Source::kFile) code = 2;
        }
      } catch (...) {
        code = 1;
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
  ContextFile last = Open()->Read();
  ASSERT_EQ(last.source, ContextFile::Source::kFile);
  EXPECT_EQ(last.values.size(), 2u + kProcesses * kWrites);
}

TEST_P(ContextBackends, WriteReplacesAndUpdateMergesInOrder) {
  auto store = Open();
  store->Write(Map{{kContextPromptKey, Value("a")}, {kCustomInstructionsKey, Value("b")}, {"extra", Value("é")}});
  Map written = store->Update(kCustomInstructionsKey, Value("c"), Defaults());
  EXPECT_EQ(DumpJsonPythonStyle(Value(written)),
            R"({"context_prompt": "a", "custom_instructions": "c", "extra": "\u00e9"})");
  EXPECT_EQ(Open()->Read().values, written);
  EXPECT_EQ(store->Describe().find(EnvOr("ORVANE_TEST_PG_PASSWORD").empty() ? "\x01" : EnvOr("ORVANE_TEST_PG_PASSWORD")),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, ContextBackends, ::testing::Values("file", "redis", "postgres"),
                         [](const auto& info) { return info.param; });

TEST(ContextBackendUrl, OtherSchemesAreRefusedWithoutEchoingTheUrl) {
  try {
    OpenContextBackendAt("mysql://u:secret@h/db", "context.json");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "ORVANE_CONTEXT_URL must be a redis:// or postgresql:// URL, not a mysql:// one");
  }
  try {
    OpenContextBackendAt("redis://:secret@127.0.0.1:notaport/0", "context.json")->Read();
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  }
  // Nothing listens on port 1: a clear connection error naming the store.
  try {
    OpenContextBackendAt("redis://:secret@127.0.0.1:1/0", "context.json")->Read();
    FAIL();
  } catch (const ConnectionError& e) {
    std::string what = e.what();
    EXPECT_EQ(what.rfind("context store redis://127.0.0.1:1/0", 0), 0u) << what;
    EXPECT_EQ(what.find("secret"), std::string::npos);
  }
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
