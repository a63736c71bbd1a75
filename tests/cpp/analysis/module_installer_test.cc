#include "analysis/module_installer.h"

#include <gtest/gtest.h>

#include "analysis/recording_program.h"

namespace orvane::analysis {
namespace {

TEST(InstallModules, RunsPipOncePerModuleInOrder) {
  testing::ScratchDir dir;
  testing::RecordingProgram python(dir, "python");
  InstallModules(python.path(), {"numpy", "scikit-learn", "pkg==1.0"});
  EXPECT_EQ(python.Log(),
            "[-m][pip][install][numpy]\n"
            "[-m][pip][install][scikit-learn]\n"
            "[-m][pip][install][pkg==1.0]\n");
}

TEST(InstallModules, EmptyListRunsNothing) {
  testing::ScratchDir dir;
  testing::RecordingProgram python(dir, "python");
  InstallModules(python.path(), {});
  EXPECT_EQ(python.Log(), "");
}

TEST(InstallModules, FailedRunsDoNotStopTheLoopButAreReported) {
  testing::ScratchDir dir;
  testing::RecordingProgram python(dir, "python");
  try {
    InstallModules(python.path(), {"fail-one", "good", "fail-two"});
    FAIL() << "expected InstallError";
  } catch (const InstallError& e) {
    EXPECT_STREQ(e.what(),
                 "could not install 'fail-one' (pip exit status 3), 'fail-two' (pip exit status 3)");
  }
  EXPECT_EQ(python.Log(),
            "[-m][pip][install][fail-one]\n[-m][pip][install][good]\n[-m][pip][install][fail-two]\n");
}

TEST(InstallModules, RefusedNamesMeanNothingRuns) {
  testing::ScratchDir dir;
  testing::RecordingProgram python(dir, "python");
  for (const char* bad : {"-r", "--index-url=http://example.invalid", "-e.", ""}) {
    EXPECT_THROW(InstallModules(python.path(), {"good", bad}), ValueError) << bad;
  }
  EXPECT_EQ(python.Log(), "");
}

TEST(InstallModules, RefusalMessageIsClear) {
  try {
    CheckModuleName("-rrequirements.txt");
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "refusing to install '-rrequirements.txt': a module name must not begin with '-' "
                 "(pip would read it as an option)");
  }
}

TEST(InstallModules, NeedsAStartableInterpreter) {
  testing::ScratchDir dir;
  EXPECT_THROW(InstallModules(std::nullopt, {"pandas"}), Error);
  EXPECT_THROW(InstallModules(std::nullopt, {}), Error);
  EXPECT_THROW(InstallModules(dir.Join("bin/python"), {"pandas"}), ChildStartError);
}

TEST(PipInstallCommand, IsTheInterpretersPipModule) {
  EXPECT_EQ(PipInstallCommand("/e/bin/python", "pandas"),
            (std::vector<std::string>{"/e/bin/python", "-m", "pip", "install", "pandas"}));
}

}  // namespace
}  // namespace orvane::analysis
