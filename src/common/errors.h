// The core's error family. The binding layer maps each class to one Python
// exception type in one place; messages are written for the user who reads
// them and never carry a secret (keys, passwords).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the wrong type was given (Python TypeError).
class TypeError : public Error {
 public:
  using Error::Error;
};

// A value of the right type but an unusable content (Python ValueError).
class ValueError : public Error {
 public:
  using Error::Error;
};

// A required key of a map is missing (Python KeyError); what() is the key.
class KeyError : public Error {
 public:
  using Error::Error;
};

// A wait ran past its named limit (Python TimeoutError).
class TimeoutError : public Error {
 public:
  using Error::Error;
};

// A peer could not be reached or broke the connection (Python ConnectionError).
class ConnectionError : public Error {
 public:
  using Error::Error;
};

// A graph run exceeded its super-step limit (Python RecursionError).
class RecursionLimitError : public Error {
 public:
  using Error::Error;
};

// A wait was given up because its cancel token asked to stop (Ctrl-C in a
// Python host becomes KeyboardInterrupt). Deliberately not one of the
// failure classes above: code that handles failed calls must let it pass.
// cause() is what the canceller recorded (the binding keeps the Python
// exception its signal handler raised there); it may be empty.
class Cancelled : public Error {
 public:
  explicit Cancelled(std::exception_ptr cause = nullptr)
      : Error("the operation was cancelled"), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

}  // namespace orvane
