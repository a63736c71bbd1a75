// The analysis worker's frame channel as the host reads it: any bytes from
// the child end in frames, a refusal of an oversized frame, or the close,
// and each frame's payload goes through the bounded JSON parse.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "analysis/sandbox/frame_channel.h"
#include "common/json_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 60'000) return 0;  // stays within one pipe buffer: no writer thread needed
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fds[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fds[1]);
  using namespace orvane::analysis::sandbox;
  FrameReader reader(fds[0]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int k = 0; k < 10'000; ++k) {
    Frame frame;
    ReadStatus status = reader.Read(deadline, 1 << 16, &frame);
    if (status != ReadStatus::kFrame) break;
    orvane::ParseJsonOrDiscarded(frame.payload);
  }
  close(fds[0]);
  return 0;
}
