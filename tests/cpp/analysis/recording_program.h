// Test helpers: a scratch directory and a stand-in program that records
// each argument vector it is started with and fails on request.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orvane::analysis::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-analysis-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An executable script at dir/name. Each start appends one line to
// dir/name.log with every argument in brackets ("[-m][pip][install][x]");
// it exits with status 3 when any argument contains "fail", else 0.
class RecordingProgram {
 public:
  RecordingProgram(const ScratchDir& dir, const std::string& name)
      : path_(dir.Join(name)), log_(dir.Join(name + ".log")) {
    std::ofstream out(path_);
    out << "#!/bin/sh\n"
        << "for a in \"$@\"; do printf '[%s]' \"$a\" >> '" << log_ << "'; done\n"
        << "printf '\\n' >> '" << log_ << "'\n"
        << "case \"$*\" in *fail*) exit 3 ;; esac\n"
        << "exit 0\n";
    out.close();
    chmod(path_.c_str(), 0755);
  }
  const std::string& path() const { return path_; }
  // Everything recorded so far; empty when the program never ran.
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  std::string log_;
};

}  // namespace orvane::analysis::testing
