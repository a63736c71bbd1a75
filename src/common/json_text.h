// JSON text in and out of core values. The writer produces exactly what
// Python's json.dumps writes by default (one line, ", " and ": "
// separators, non-ASCII as \u escapes), so files other tools wrote that
// way round-trip unchanged.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/value.h"

namespace orvane {

// Throws TypeError for values JSON cannot hold (bytes, dates, ...).
std::string DumpJsonPythonStyle(const Value& value);
// Objects keep their member order. Throws ValueError with the parser's
// position on malformed text.
Value ParseJson(std::string_view text);

// The same conversions without the text: a parsed document to a value, and
// a value to a document (TypeError for what JSON cannot hold).
Value ValueFromJson(const nlohmann::ordered_json& json);
nlohmann::ordered_json ValueToJson(const Value& value);

}  // namespace orvane
