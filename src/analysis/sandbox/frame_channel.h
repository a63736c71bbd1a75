// The length-prefixed frames the core and the analysis worker exchange over
// two pipes: a 4-byte big-endian length, one tag byte, then the payload
// (UTF-8 JSON).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace orvane::analysis::sandbox {

struct Frame {
  char tag = 0;
  std::string payload;
};

enum class ReadStatus { kFrame, kTimeout, kClosed, kTooLarge };

// Reads frames from fd with deadlines. Not thread-safe; one reader per fd.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  // Waits until a whole frame has arrived or the deadline passes. A frame
  // longer than max_bytes is refused (kTooLarge) without reading it whole.
  // While waiting, `check` (when set) is called about every 100 ms; an
  // exception it throws ends the wait and propagates.
  ReadStatus Read(std::chrono::steady_clock::time_point deadline, std::size_t max_bytes,
                  Frame* frame, const std::function<void()>& check = nullptr);

 private:
  int fd_;
  std::string buffer_;
};

// Writes one whole frame; false when the peer has gone (no SIGPIPE is
// raised in the host for that).
bool WriteFrame(int fd, char tag, const std::string& payload);

}  // namespace orvane::analysis::sandbox
