// JSON text in and out of core values. The writer produces exactly what
// Python's json.dumps writes by default (one line, ", " and ": "
// separators, non-ASCII as \u escapes), so files other tools wrote that
// way round-trip unchanged.
#pragma once

#include <string>
#include <string_view>

#include "common/value.h"

namespace orvane {

// Throws TypeError for values JSON cannot hold (bytes, dates, ...).
std::string DumpJsonPythonStyle(const Value& value);
// Objects keep their member order. Throws ValueError with the parser's
// position on malformed text.
Value ParseJson(std::string_view text);

}  // namespace orvane
