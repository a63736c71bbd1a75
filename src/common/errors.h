// The core's error family. The binding layer maps each class to one Python
// exception type in one place; messages are written for the user who reads
// them and never carry a secret (keys, passwords).
#pragma once

#include <stdexcept>
#include <string>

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

}  // namespace orvane
