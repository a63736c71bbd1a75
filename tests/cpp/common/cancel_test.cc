/*
 * Checks that the free functions act on the token of the calling thread's innermost CancelScope,
 * that the first cause wins, and that a poll hook can cancel its token. They take no token
 * argument, so each result depends on the scope open at that line.
 */
#include "common/cancel.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace orvane {
namespace {

// Rethrowing is how an exception_ptr is read; the cause must not be null.
std::string CauseText(const Cancelled& e) {
  try {
    std::rethrow_exception(e.cause());
  } catch (const std::exception& cause) {
    return cause.what();
  }
}

TEST(CancelToken, ScopesNestAndTheFirstCauseTravelsWithTheException) {
  EXPECT_FALSE(CancelRequested());  // no token: nothing is ever cancelled
  EXPECT_NO_THROW(ThrowIfCancelled());

  CancelToken outer;
  CancelScope outer_scope(&outer);
  {
    CancelToken inner;
    CancelScope inner_scope(&inner);
    inner.Cancel(std::make_exception_ptr(std::runtime_error("first")));
    inner.Cancel(std::make_exception_ptr(std::runtime_error("second")));
    try {
      ThrowIfCancelled();
      ADD_FAILURE() << "not cancelled";
    } catch (const Cancelled& e) {
      EXPECT_EQ(CauseText(e), "first");
    }
  }
  EXPECT_FALSE(CancelRequested());  // the outer token is back and untouched

  // Another thread sees the token only once it installs it.
  bool seen_without = true, seen_with = false;
  outer.Cancel();
  // The join() comes before the flags are read, so plain bools captured by reference suffice.
  std::thread([&] {
    seen_without = CancelRequested();
    CancelScope scope(&outer);
    seen_with = CancelRequested();
  }).join();
  EXPECT_FALSE(seen_without);
  EXPECT_TRUE(seen_with);
  EXPECT_THROW(ThrowCancelled(), Cancelled);
}

TEST(CancelToken, ThePollHookDecidesAndIsNotAskedOnceCancelled) {
  int polls = 0;
  CancelToken token([&](CancelToken& t) {
    // Polls 1 and 2 leave the token alone; poll 3 cancels it and that same call already returns
    // true.
    if (++polls == 3) t.Cancel();
  });
  EXPECT_FALSE(token.IsCancelled());
  EXPECT_FALSE(token.IsCancelled());
  EXPECT_TRUE(token.IsCancelled());
  EXPECT_TRUE(token.IsCancelled());
  EXPECT_EQ(polls, 3);
}

}  // namespace
}  // namespace orvane
