#include "analysis/sandbox/frame_channel.h"

#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace orvane::analysis::sandbox {
namespace {

TEST(FrameReader, AFrameWrittenBeforeALateReadIsStillRead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_TRUE(WriteFrame(fds[1], 'R', "{}"));
  FrameReader reader(fds[0]);
  Frame frame;
  // The deadline passed before the reader first looked.
  auto past = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  EXPECT_EQ(reader.Read(past, 1024, &frame), ReadStatus::kFrame);
  EXPECT_EQ(frame.tag, 'R');
  EXPECT_EQ(frame.payload, "{}");
  // Nothing more: a late read times out at once instead of waiting.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.Read(past, 1024, &frame), ReadStatus::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace orvane::analysis::sandbox
