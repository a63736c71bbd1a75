// The database error family, after the Python database API's classes:
// DatabaseError is what callers of the handle catch; the subclasses say
// what kind of failure the engine reported. what() is the engine's own
// message (never a password or a connection string).
#pragma once

#include <string>

#include "common/errors.h"

namespace orvane::sql {

class DatabaseError : public orvane::Error {
 public:
  using orvane::Error::Error;
};

// The connection failed, broke, or a statement ran past its time limit.
class OperationalError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// The statement is wrong: syntax, unknown table or column, more than one
// statement in a call.
class ProgrammingError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// A constraint would be broken.
class IntegrityError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// A value is out of range or of the wrong form.
class DataError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// The engine is in a state that refuses the statement (for example a data
// change inside a read-only transaction).
class InternalError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// The engine or the driver does not offer what was asked.
class NotSupportedError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// Classifies an SQLSTATE code ("42P01", "08006", ...) and throws the
// matching class with `message`.
[[noreturn]] void ThrowForSqlState(std::string_view sqlstate, const std::string& message);

}  // namespace orvane::sql
