#include "analysis/sandbox/frame_channel.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace orvane::analysis::sandbox {

ReadStatus FrameReader::Read(std::chrono::steady_clock::time_point deadline,
                             std::size_t max_bytes, Frame* frame,
                             const std::function<void()>& check) {
  for (;;) {
    if (buffer_.size() >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
      std::size_t length = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) |
                           (std::size_t{b[2]} << 8) | std::size_t{b[3]};
      if (length == 0 || length > max_bytes + 1) return ReadStatus::kTooLarge;
      if (buffer_.size() >= 4 + length) {
        frame->tag = buffer_[4];
        frame->payload.assign(buffer_, 5, length - 1);
        buffer_.erase(0, 4 + length);
        return ReadStatus::kFrame;
      }
    }
    // Past the deadline, what already waits in the pipe still counts: a
    // reader that first looks long after the peer wrote (a worker whose
    // ready report came while the host was busy elsewhere) must find it.
    auto now = std::chrono::steady_clock::now();
    bool late = now >= deadline;
    auto wait = late ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd p{fd_, POLLIN, 0};
    long long slice = check ? 100 : 1000 * 60 * 60;
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(wait, slice)));
    if (r == 0 && late) return ReadStatus::kTimeout;
    if (r < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::kClosed;
    }
    if (r == 0) {
      if (check) check();
      continue;
    }
    char chunk[65536];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadStatus::kClosed;
    }
    if (n == 0) return ReadStatus::kClosed;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool WriteFrame(int fd, char tag, const std::string& payload) {
  std::size_t length = payload.size() + 1;
  std::string data;
  data.reserve(length + 4);
  for (int shift : {24, 16, 8, 0}) data.push_back(static_cast<char>((length >> shift) & 0xff));
  data.push_back(tag);
  data += payload;
  // A worker that died closes its end; keep the host from being killed by
  // SIGPIPE and swallow the signal this thread would otherwise receive.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool ok = true;
  bool broke = false;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      broke = errno == EPIPE;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (broke) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

}  // namespace orvane::analysis::sandbox
