// Stopping a database wait when the user asks (Ctrl-C in a Python host).
// The host installs a check; clients that wait on the network or in the
// engine call InterruptRequested() about every 100 ms, ask the engine to
// cancel the statement when it says yes, and throw Interrupted.
#pragma once

#include "common/errors.h"

namespace orvane::sql {

// Not a DatabaseError: callers that handle failed statements must not
// swallow a user's request to stop.
class Interrupted : public orvane::Error {
 public:
  Interrupted() : orvane::Error("interrupted") {}
};

// check returns true when the current call should stop. It may be called
// from any thread that runs a database call; nullptr removes it.
using InterruptCheck = bool (*)();
void SetInterruptCheck(InterruptCheck check);
bool InterruptRequested();

// How often waiting clients call the check.
constexpr int kInterruptPollMillis = 100;

}  // namespace orvane::sql
