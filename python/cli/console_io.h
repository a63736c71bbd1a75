// What the commands share for their output: lines on standard error, text
// cut to a byte budget without splitting a character, and guards for what a
// run replaces for its duration and must put back however it ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

namespace orvane::py::cli {

namespace nb = nanobind;

// Writes line and a line break to the host's sys.stderr.
void PrintError(const std::string& line);

// text when it has at most max_bytes bytes; otherwise its longest prefix of
// at most max_bytes bytes that ends on a UTF-8 code-point boundary,
// followed by " ...".
std::string CutText(std::string_view text, std::size_t max_bytes);

// Replaces sys.stdout with an in-memory text buffer until destroyed.
class StdoutSilenced {
 public:
  StdoutSilenced();
  ~StdoutSilenced();
  StdoutSilenced(const StdoutSilenced&) = delete;
  StdoutSilenced& operator=(const StdoutSilenced&) = delete;

 private:
  nb::object sys_;
  nb::object saved_;
};

// Enters a usage-counting scope (flow_nodes.usage_scope) and leaves it when
// destroyed; counter() is what the scope counts into.
class UsageScope {
 public:
  UsageScope();
  ~UsageScope();
  UsageScope(const UsageScope&) = delete;
  UsageScope& operator=(const UsageScope&) = delete;
  nb::handle counter() const { return counter_; }

 private:
  nb::object scope_;
  nb::object counter_;
};

}  // namespace orvane::py::cli
