/*
 * Converts between Python objects and the Value variant, in both directions. ToValue picks a
 * branch by type and recurses into lists, tuples and, through ToMap, dicts; ToPython visits the
 * variant and recurses the same way, with ToDict for maps. ToPython also uses the single-type
 * converters for text, decimals, dates and datetimes. They share the objects cached in Types(),
 * and everything here needs the GIL.
 */
#include "common/convert.h"

#include <nanobind/stl/string.h>
// The datetime C API builds dates and datetimes without a Python-level
// call per value (rows of tens of thousands of values go through here).
#include <datetime.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "common/errors.h"

namespace orvane::py {
namespace {

struct PyTypes {
  nb::object decimal, date, time, datetime, timedelta, timezone, utc;
  PyDateTime_CAPI* api = nullptr;
  // timezone objects by UTC offset in seconds, made once each (values of
  // one column nearly always share one or two offsets). Used with the GIL.
  std::unordered_map<int, nb::object> zones;
  // One argument tuple kept for Decimal's constructor, so that a row of
  // numerics does not make and free one per value. In use while its count
  // is above one (a constructor that lets another thread run, through a
  // collection's finalizer, finds it busy and makes its own).
  PyObject* decimal_args = nullptr;

};

// Looked up once; the interpreter keeps these modules alive.
PyTypes& Types() {
  // Heap-allocated and never freed, so no destructor drops Python references after the interpreter
  // has shut down. If an import throws, the static stays uninitialised and the next call tries
  // again.
  static PyTypes* types = [] {
    auto* t = new PyTypes();
    nb::module_ dt = nb::module_::import_("datetime");
    t->decimal = nb::module_::import_("decimal").attr("Decimal");
    t->date = dt.attr("date");
    t->time = dt.attr("time");
    t->datetime = dt.attr("datetime");
    t->timedelta = dt.attr("timedelta");
    t->timezone = dt.attr("timezone");
    t->utc = t->timezone.attr("utc");
    // The macro sets PyDateTimeAPI, or leaves it null with a Python error set, which the check
    // below raises.
    PyDateTime_IMPORT;
    t->api = PyDateTimeAPI;
    if (!t->api) throw nb::python_error();
    return t;
  }();
  return *types;
}

std::string TypeNameOf(nb::handle obj) {
  return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__"));
}

// Seconds east of UTC, or nothing for a naive value. total_seconds() folds in the days part: an
// offset of minus five hours is held as days -1 and seconds 68400, which gives -18000.
std::optional<int> UtcOffset(nb::handle obj) {
  nb::object off = obj.attr("utcoffset")();
  if (off.is_none()) return std::nullopt;
  return static_cast<int>(nb::cast<double>(off.attr("total_seconds")()));
}

Time TimeOf(nb::handle obj) {
  Time t;
  t.hour = nb::cast<int>(obj.attr("hour"));
  t.minute = nb::cast<int>(obj.attr("minute"));
  t.second = nb::cast<int>(obj.attr("second"));
  t.microsecond = nb::cast<int>(obj.attr("microsecond"));
  return t;
}

// An absent offset gives None, which makes a naive value, while 0 gives the shared utc object.
// 19800 builds UTC+05:30 on first use and is then found in zones.
nb::object TimeZone(std::optional<int> offset) {
  if (!offset) return nb::none();
  if (*offset == 0) return Types().utc;
  auto& zones = Types().zones;
  auto it = zones.find(*offset);
  if (it != zones.end()) return it->second;
  nb::object zone = Types().timezone(Types().timedelta(nb::arg("seconds") = *offset));
  // Bounded: offsets are whole seconds under a day, and few occur.
  if (zones.size() < 4096) zones.emplace(*offset, zone);
  return zone;
}

// For C API calls that return a new reference: null means a Python error is set, otherwise the
// result takes over the reference. A borrowed pointer passed here would be released once too
// often.
nb::object Checked(PyObject* made) {
  if (!made) throw nb::python_error();
  return nb::steal(made);
}

// Decimal(text); steals text.
nb::object MakeDecimal(PyObject* text) {
PyTypes& t = Types();
  auto* type = reinterpret_cast<PyTypeObject*>(t.decimal.ptr());
  PyObject* args = t.decimal_args;
  // A count of one means that just the cache holds the tuple, so its slot can be filled. The
  // reference taken in the else branch marks it busy during the constructor call.
  if (!args || Py_REFCNT(args) != 1) {
    args = PyTuple_New(1);
    if (!args) {
      Py_DECREF(text);
      throw nb::python_error();
    }
  } else {
    Py_INCREF(args);
  }
  PyTuple_SET_ITEM(args, 0, text);
  PyObject* made = type->tp_new(type, args, nullptr);
  // PyTuple_SET_ITEM does not release what the slot held, so the slot is emptied first and text is
  // then released exactly once. The kept tuple is left without a pointer to freed text.
  PyTuple_SET_ITEM(args, 0, nullptr);
  Py_DECREF(text);
  // The kept tuple loses its busy mark; a new tuple becomes the kept one if there is none yet, and
  // is released otherwise.
  if (args == t.decimal_args) Py_DECREF(args);
  else if (!t.decimal_args) t.decimal_args = args;
  else Py_DECREF(args);
  return Checked(made);
}

}  // namespace

// With ascii set the bytes are copied unchecked, so the caller must ensure that each is below
// 0x80. Otherwise decoding is strict and invalid UTF-8 raises.
nb::object TextToPython(std::string_view text, bool ascii) {
  const auto n = static_cast<Py_ssize_t>(text.size());
  if (!ascii) return Checked(PyUnicode_DecodeUTF8(text.data(), n, nullptr));
  PyObject* s = PyUnicode_New(n, 127);
  if (!s) throw nb::python_error();
  // For n of 0 PyUnicode_New returns the shared empty string, which must not be written to.
  if (n > 0) std::memcpy(PyUnicode_1BYTE_DATA(s), text.data(), text.size());
  return nb::steal(s);
}

nb::object DecimalFromText(std::string_view text, bool ascii) {
  return MakeDecimal(TextToPython(text, ascii).release().ptr());
}

nb::object DateToPython(const Date& d) {
  const PyDateTime_CAPI* api = Types().api;
  return Checked(api->Date_FromDate(d.year, d.month, d.day, api->DateType));
}

nb::object DateTimeToPython(const DateTime& dt) {
  const PyDateTime_CAPI* api = Types().api;
  nb::object zone = TimeZone(dt.time.utc_offset_seconds);
  return Checked(api->DateTime_FromDateAndTime(dt.date.year, dt.date.month, dt.date.day, dt.time.hour,
                                               dt.time.minute, dt.time.second, dt.time.microsecond, zone.ptr(),
                                               api->DateTimeType));
}

// The order of the checks matters where one Python type derives from another: bool comes before
// int, and datetime before date. Subclasses are accepted and come out as their base kind.
Value ToValue(nb::handle obj, std::string_view what) {
  PyObject* p = obj.ptr();
  if (p == Py_None) return Value();
  if (PyBool_Check(p)) return Value(p == Py_True);
  if (PyLong_CheckExact(p) || PyLong_Check(p)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    // The range is -2^63 to 2^63-1, so 2**63 raises instead of wrapping.
    if (overflow) throw ValueError(std::string(what) + ": integer too large");
    return Value(static_cast<std::int64_t>(v));
  }
  if (PyFloat_Check(p)) return Value(PyFloat_AS_DOUBLE(p));
  if (PyUnicode_Check(p)) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(p, &size);
    if (!data) throw nb::python_error();
    return Value(std::string(data, size));
  }
  if (PyList_Check(p)) {
    List out;
    Py_ssize_t n = PyList_GET_SIZE(p);
    out.reserve(n);
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(ToValue(PyList_GET_ITEM(p, i), what));
    return Value(std::move(out));
  }
  if (PyTuple_Check(p)) {
    Tuple out;
    Py_ssize_t n = PyTuple_GET_SIZE(p);
    for (Py_ssize_t i = 0; i < n; ++i) out.items.push_back(ToValue(PyTuple_GET_ITEM(p, i), what));
    return Value(std::move(out));
  }
  if (PyDict_Check(p)) return Value(ToMap(obj, what));
  if (PyBytes_Check(p)) {
    return Value(Bytes{std::string(PyBytes_AS_STRING(p), PyBytes_GET_SIZE(p))});
  }
  const PyTypes& t = Types();
  // Going through str() keeps the digits, so Decimal("1.10") keeps its trailing zero.
  if (nb::isinstance(obj, t.decimal)) return Value(Decimal{nb::cast<std::string>(nb::str(obj))});
  if (nb::isinstance(obj, t.datetime)) {
    DateTime dt;
    dt.date = {nb::cast<int>(obj.attr("year")), nb::cast<int>(obj.attr("month")),
               nb::cast<int>(obj.attr("day"))};
    dt.time = TimeOf(obj);
    // Keeps the offset in force, not the zone itself, so ToPython returns a fixed-offset timezone.
    dt.time.utc_offset_seconds = UtcOffset(obj);
    return Value(dt);
  }
  if (nb::isinstance(obj, t.date)) {
    return Value(Date{nb::cast<int>(obj.attr("year")), nb::cast<int>(obj.attr("month")),
                      nb::cast<int>(obj.attr("day"))});
  }
  if (nb::isinstance(obj, t.time)) {
    Time tm = TimeOf(obj);
    tm.utc_offset_seconds = UtcOffset(obj);
    return Value(tm);
  }
  if (nb::isinstance(obj, t.timedelta)) {
    // Python normalises a timedelta, so minus one second arrives as days -1, seconds 86399,
    // microseconds 0, and is stored that way.
    return Value(TimeDelta{nb::cast<std::int64_t>(obj.attr("days")),
                           nb::cast<std::int64_t>(obj.attr("seconds")),
                           nb::cast<std::int64_t>(obj.attr("microseconds"))});
  }
  throw TypeError(std::string(what) + ": values of type " + TypeNameOf(obj) + " are not supported");
}

Map ToMap(nb::handle obj, std::string_view what) {
  if (!PyDict_Check(obj.ptr()))
    throw TypeError(std::string(what) + " must be a dict, not " + TypeNameOf(obj));
  Map out;
  PyObject *key, *val;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj.ptr(), &pos, &key, &val)) {
    if (!PyUnicode_Check(key))
      throw TypeError(std::string(what) + ": keys must be str, not " + TypeNameOf(key));
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    std::string k(data, size);
    // The key becomes the name used for errors inside its value: {"a": {"b": 2**63}} reports "b:
    // integer too large".
    out.Set(k, ToValue(val, k));
  }
  return out;
}

nb::dict ToDict(const Map& map) {
  nb::dict d;
  for (const auto& [k, v] : map) d[nb::str(k.data(), k.size())] = ToPython(v);
  return d;
}

nb::object ToPython(const Value& value) {
  // Each alternative in Value needs an overload here; adding one that no overload accepts fails to
  // compile.
  struct Visitor {
    nb::object operator()(std::monostate) const { return nb::none(); }
    nb::object operator()(bool b) const { return nb::bool_(b); }
    nb::object operator()(std::int64_t i) const { return Checked(PyLong_FromLongLong(i)); }
    nb::object operator()(double d) const { return Checked(PyFloat_FromDouble(d)); }
    nb::object operator()(const std::string& s) const { return TextToPython(s); }
    nb::object operator()(const Bytes& b) const { return nb::bytes(b.data.data(), b.data.size()); }
    nb::object operator()(const Decimal& d) const { return DecimalFromText(d.text); }
    // Out-of-range parts raise ValueError, as the Python constructors do.
    nb::object operator()(const Date& d) const { return DateToPython(d); }
    nb::object operator()(const Time& t) const {
      const PyDateTime_CAPI* api = Types().api;
      nb::object zone = TimeZone(t.utc_offset_seconds);
      return Checked(api->Time_FromTime(t.hour, t.minute, t.second, t.microsecond, zone.ptr(), api->TimeType));
    }
    nb::object operator()(const DateTime& dt) const { return DateTimeToPython(dt); }
    nb::object operator()(const TimeDelta& t) const {
      return Types().timedelta(nb::arg("days") = t.days, nb::arg("seconds") = t.seconds,
                               nb::arg("microseconds") = t.microseconds);
    }
    nb::object operator()(const List& l) const {
      nb::list out;
      for (const auto& v : l) out.append(ToPython(v));
      return out;
    }
    nb::object operator()(const Tuple& t) const {
      PyObject* tup = PyTuple_New(static_cast<Py_ssize_t>(t.items.size()));
      for (std::size_t i = 0; i < t.items.size(); ++i)
        PyTuple_SET_ITEM(tup, i, ToPython(t.items[i]).release().ptr());
      return nb::steal(tup);
    }
    nb::object operator()(const Map& m) const { return ToDict(m); }
  };
  return std::visit(Visitor{}, value.storage());
}

}  // namespace orvane::py
