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
// str of UTF-8 text; `ascii` (the caller found every byte below 0x80)
// copies it with no decoding.
nb::object TextToPython(std::string_view text, bool ascii = false);
// decimal.Decimal(text), text being a number's text as a database sends it
// (`ascii` as for TextToPython).
nb::object DecimalFromText(std::string_view text, bool ascii = false);
// datetime.date and datetime.datetime (aware when the value has an offset)
// through the datetime C API; out-of-range parts raise ValueError, as the
// constructors do.
nb::object DateToPython(const Date& d);
nb::object DateTimeToPython(const DateTime& dt);
// A dict (str keys) -> Map; TypeError naming `what` for anything else.
Map ToMap(nb::handle obj, std::string_view what = "state");
nb::dict ToDict(const Map& map);

}  // namespace orvane::py
