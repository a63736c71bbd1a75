// Text forms of values exactly as Python writes them: repr() for values
// shown to the model or printed as query results, str() where Python would
// call it. Keeping this exact matters: the model sees these texts, and hosts
// compare them with what their Python drivers print.
#pragma once

#include <string>
#include <string_view>

#include "common/value.h"

namespace orvane {

// repr(value): 'text', 1.5, None, True, [1, 'a'], (1,), {'k': 1},
// Decimal('10.50'), datetime.date(2024, 1, 31), b'\x00', ...
std::string PythonRepr(const Value& value);
// Appends repr(value) to out (no intermediate strings; for large results).
void AppendPythonRepr(std::string& out, const Value& value);
// str(value): a text stays as it is; Decimal, date, time, datetime and
// timedelta print as Python's str() does ("10.50", "2024-01-31 10:00:00");
// everything else is its repr.
std::string PythonStr(const Value& value);

std::string PythonFloatRepr(double value);
// str(decimal.Decimal(text)) for a number text such as "10.50", "-1.5E+3" or
// "NaN": Python's own layout (Decimal('0.0000001') prints as 1E-7).
std::string PythonDecimalStr(std::string_view text);
// Python's repr of a str given as UTF-8 (quote choice and escapes).
std::string PythonStringRepr(std::string_view utf8);
std::string PythonBytesRepr(std::string_view data);

}  // namespace orvane
