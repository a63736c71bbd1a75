// Conversion between core values and Python objects. Rows and results
// become the objects a Python driver would give (Decimal, datetime, bytes,
// tuples); maps become dicts in the same key order.
#pragma once

#include <nanobind/nanobind.h>

#include "common/value.h"

namespace orvane::py {

namespace nb = nanobind;

// Python object -> Value. Accepts None, bool, int, float, str, bytes,
// list, tuple, dict with str keys, Decimal, date, time, datetime, timedelta;
// anything else raises TypeError naming `what` and the type.
Value ToValue(nb::handle obj, std::string_view what = "value");
// Value -> new Python object.
nb::object ToPython(const Value& value);
// decimal.Decimal(text), text being a number's text as a database sends it.
nb::object DecimalFromText(std::string_view text);
// A dict (str keys) -> Map; TypeError naming `what` for anything else.
Map ToMap(nb::handle obj, std::string_view what = "state");
nb::dict ToDict(const Map& map);

}  // namespace orvane::py
