/*
 * Checks how an environment's interpreter path is built and when EnsureVirtualEnvironment starts a
 * program to create one. A RecordingProgram takes the host interpreter's place, so no real
 * environment is made and its log shows the exact arguments. Tests that touch the disk declare
 * their ScratchDir first, so it is destroyed last.
 */
#include "analysis/virtual_environment.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "analysis/recording_program.h"

namespace orvane::analysis {
namespace {

// A separator is added only where none ends the text, so "/" gives "/bin/python", not
// "//bin/python".
TEST(InterpreterPath, JoinsBinAndPythonAsPathJoinDoes) {
  struct Case { const char* env; const char* want; };
  const Case cases[] = {
      {"/srv/env", "/srv/env/bin/python"},
      {"/srv/env/", "/srv/env/bin/python"},
      {"rel", "rel/bin/python"},
      {"/", "/bin/python"},
  };
  for (const auto& c : cases) EXPECT_EQ(InterpreterPath(c.env), c.want) << c.env;
}

TEST(PathExists, AnythingAtThePathCounts) {
  testing::ScratchDir dir;
  std::ofstream(dir.Join("file")) << "x";
  mkdir(dir.Join("sub").c_str(), 0755);
  EXPECT_TRUE(PathExists(dir.Join("file")));
  EXPECT_TRUE(PathExists(dir.Join("sub")));
  EXPECT_FALSE(PathExists(dir.Join("missing")));
  // A path below a regular file fails differently from a missing name (ENOTDIR, not ENOENT), yet
  // must also count as absent.
  EXPECT_FALSE(PathExists(dir.Join("file/below")));
  EXPECT_FALSE(PathExists(""));
}

TEST(EnsureVirtualEnvironment, CreatesWithTheVenvToolWhenNothingExists) {
  testing::ScratchDir dir;
  testing::RecordingProgram host(dir, "python");
  std::string env = dir.Join("-env");  // a leading "-" must not become an option
  EnsureOutcome outcome = EnsureVirtualEnvironment(env, host.path());
  EXPECT_TRUE(outcome.created);
  EXPECT_EQ(outcome.python_executable, env + "/bin/python");
  EXPECT_EQ(host.Log(), "[-m][venv][--][" + env + "]\n");
}

TEST(EnsureVirtualEnvironment, LeavesAnythingAlreadyThereAlone) {
  testing::ScratchDir dir;
  testing::RecordingProgram host(dir, "python");
  std::ofstream(dir.Join("plain-file")) << "not an environment";
  mkdir(dir.Join("existing").c_str(), 0755);
  for (const char* name : {"plain-file", "existing"}) {
    EnsureOutcome outcome = EnsureVirtualEnvironment(dir.Join(name), host.path());
    EXPECT_FALSE(outcome.created) << name;
    EXPECT_EQ(outcome.python_executable, dir.Join(name) + "/bin/python");
  }
  EXPECT_EQ(host.Log(), "");
}

TEST(EnsureVirtualEnvironment, FailuresNameTheCause) {
  testing::ScratchDir dir;
  testing::RecordingProgram host(dir, "python");
  // The "fail" in this name makes the script exit with 3, the status expected in the message.
  std::string env = dir.Join("will-fail");
  try {
    EnsureVirtualEnvironment(env, host.path());
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "creating the virtual environment at '" + env + "' failed (exit status 3)");
  }
  // Nothing exists at "env", so the call gets as far as starting the missing program.
  EXPECT_THROW(EnsureVirtualEnvironment(dir.Join("env"), dir.Join("no-python")), ChildStartError);
  EXPECT_THROW(EnsureVirtualEnvironment(dir.Join("env"), ""), ValueError);
  EXPECT_THROW(EnsureVirtualEnvironment("", host.path()), ValueError);
  // Still one line: the empty path was rejected before the program could start.
  EXPECT_EQ(host.Log(), "[-m][venv][--][" + env + "]\n");
}

}  // namespace
}  // namespace orvane::analysis
