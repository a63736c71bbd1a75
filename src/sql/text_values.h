// Parsers from the engines' text forms to the values their Python drivers
// produce. Internal to the clients in this directory.
#pragma once

#include <optional>
#include <string_view>

#include "common/value.h"

namespace orvane::sql::internal {

// "2024-01-31" -> Date; nullopt for anything Python's date cannot hold
// (year 0, BC dates, "infinity").
std::optional<Date> ParseDate(std::string_view s);
// "10:20:30[.ffffff][+hh[:mm[:ss]]]" -> Time (offset kept when present).
std::optional<Time> ParseTime(std::string_view s, bool with_zone);
// "2024-01-31 10:20:30[.ffffff][+hh[:mm]]" (also with 'T').
std::optional<DateTime> ParseDateTime(std::string_view s, bool with_zone);
// A float text as Python's float() reads it ("1.5", "NaN", "Infinity", "-inf").
double ParseFloat(std::string_view s);
// A decimal integer text (int64); nullopt when it does not fit.
std::optional<std::int64_t> ParseInt(std::string_view s);
// Normalises a timedelta the way Python does (0 <= seconds < 86400,
// 0 <= microseconds < 1e6).
TimeDelta NormalizeTimeDelta(long double days, long double seconds, long double microseconds);

}  // namespace orvane::sql::internal
