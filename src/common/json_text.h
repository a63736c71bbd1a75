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
// Appends the JSON escape of the control character c (below 0x20) as
// Python's json.dumps writes it: \n, \r, \t, \b, \f, else \u00XX.
void AppendJsonControlEscape(std::string& out, unsigned char c);
// The one conversion of JSON to values: objects become Maps (member order
// kept), arrays Lists, integers that fit int64 ints, other numbers floats.
// Throws ValueError "<what> is not valid JSON (error at byte N)" on
// malformed text; the message never quotes the text (it may hold a key).
Value ParseJson(std::string_view text, std::string_view what = "the text");

// The same conversions without the text: a parsed document to a value (as
// ParseJson converts), and
// a value to a document (TypeError for what JSON cannot hold).
Value ValueFromJson(const nlohmann::ordered_json& json);
nlohmann::ordered_json ValueToJson(const Value& value);

}  // namespace orvane
