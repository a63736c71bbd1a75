/*
 * Picks the exception type from the first two characters of the SQLSTATE, except for two codes
 * matched whole; an unmatched or shorter state becomes a plain DatabaseError.
 */
#include "sql/errors.h"

namespace orvane::sql {

void ThrowForSqlState(std::string_view state, const std::string& message) {
  std::string_view cls = state.size() >= 2 ? state.substr(0, 2) : std::string_view();
  // Class 40 is not matched as a whole: 40001 lands here, but 40002 falls through to
  // DatabaseError.
  if (cls == "08" || cls == "57" || cls == "53" || cls == "58" || cls == "HY" ||
      state == "40001" || state == "40P01")
    throw OperationalError(message);
  if (cls == "42" || cls == "26" || cls == "34" || cls == "3F")
    throw ProgrammingError(message);
  if (cls == "23") throw IntegrityError(message);
  if (cls == "22") throw DataError(message);
  if (cls == "25" || cls == "XX" || cls == "2D") throw InternalError(message);
  if (cls == "0A" || cls == "IM") throw NotSupportedError(message);
  throw DatabaseError(message);
}

}  // namespace orvane::sql
