// Where the core's printed lines and log records go. The core never writes
// to the C streams itself: a host installs sinks (the Python binding routes
// them to sys.stdout and the logging module). Without sinks, lines go to
// std::cout and records to std::clog, which is what the C++ tests see.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvane {

enum class LogLevel { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40 };

using PrintSink = std::function<void(std::string_view text)>;
// logger is a dotted name such as "orvaneai.query_flow.flow_nodes".
using LogSink = std::function<void(std::string_view logger, LogLevel level, std::string_view message)>;
// Tells whether a record at this level would be emitted, so callers can
// skip formatting expensive debug text.
using LogEnabled = std::function<bool(std::string_view logger, LogLevel level)>;

// Installs the sinks; thread-safe with respect to Print and Log.
void SetPrintSink(PrintSink sink);
void SetLogSink(LogSink sink, LogEnabled enabled = nullptr);

// Writes text followed by a line break, as Python's print does.
void PrintLine(std::string_view text);
void Log(std::string_view logger, LogLevel level, std::string_view message);
bool LogIsEnabled(std::string_view logger, LogLevel level);

// Seconds as Python's str(float) writes them, for the timing log lines.
std::string FormatSeconds(double seconds);

}  // namespace orvane
