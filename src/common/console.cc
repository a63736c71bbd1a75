/*
 * Routes printed lines and log records to installed callbacks, or to the C++ streams when none is
 * set. The callbacks sit in one process-wide record behind a mutex. Writers copy the callback
 * under the lock and run it after release, so a callback may itself print, log or install another
 * without deadlock.
 */
#include "common/console.h"

#include <iostream>
#include <mutex>

#include "common/python_repr.h"

namespace orvane {
namespace {

struct Sinks {
  std::mutex mu;
  PrintSink print;
  LogSink log;
  LogEnabled enabled;
};

Sinks& GetSinks() {
  static Sinks* sinks = new Sinks();  // never destroyed: sinks may run at exit
  return *sinks;
}

}  // namespace

void SetPrintSink(PrintSink sink) {
  auto& s = GetSinks();
  std::lock_guard lock(s.mu);
  s.print = std::move(sink);
}

void SetLogSink(LogSink sink, LogEnabled enabled) {
  auto& s = GetSinks();
  std::lock_guard lock(s.mu);
  s.log = std::move(sink);
  s.enabled = std::move(enabled);
}

void PrintLine(std::string_view text) {
  PrintSink sink;
  {
    auto& s = GetSinks();
    std::lock_guard lock(s.mu);
    sink = s.print;
  }
  // The line break is joined on first, so a sink receives text and break in one call.
  std::string line(text);
  line += '\n';
  if (sink) {
    sink(line);
  } else {
    std::cout << line << std::flush;
  }
}

void Log(std::string_view logger, LogLevel level, std::string_view message) {
  LogSink sink;
  {
    auto& s = GetSinks();
    std::lock_guard lock(s.mu);
    sink = s.log;
  }
  if (sink) {
    sink(logger, level, message);
  } else if (level >= LogLevel::kWarning) {
    std::clog << logger << ": " << message << std::endl;
  }
}

bool LogIsEnabled(std::string_view logger, LogLevel level) {
  LogEnabled enabled;
  bool has_sink;
  {
    auto& s = GetSinks();
    std::lock_guard lock(s.mu);
    enabled = s.enabled;
    has_sink = static_cast<bool>(s.log);
  }
  // With a log sink but no filter, every level counts as enabled; with neither, only kWarning and
  // above, matching Log's fallback.
  if (enabled) return enabled(logger, level);
  return has_sink || level >= LogLevel::kWarning;
}

std::string FormatSeconds(double seconds) { return PythonFloatRepr(seconds); }

}  // namespace orvane
