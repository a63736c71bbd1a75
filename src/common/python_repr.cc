/*
 * Turns a Value into the text Python would show for it, appending to one output string as it
 * visits the variant. Containers recurse through AppendRepr, so a nested list or map is written
 * into the same buffer as its parent. Floats, decimals, strings and bytes have layout rules of
 * their own, kept in separate functions that can also be called alone. PythonStr has its own
 * layouts for text, decimals and the date types and falls back to the repr for the rest.
 */
#include "common/python_repr.h"

#include <cctype>
#include <charconv>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <variant>

namespace orvane {
namespace {

// width is the least number of lower-case hex digits, padded with zeros: prefix x, value 7, width
// 2 gives \x07. The longest use here, \U with eight digits, takes 11 bytes with its terminator, so
// buf has room.
void AppendHexEscape(std::string& out, char prefix, unsigned value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%c%0*x", prefix, width, value);
  out += buf;
}

// Decodes one UTF-8 sequence starting at s[i]; returns the code point and
// advances i, or returns -1 (and advances by one) on a malformed byte.
long DecodeUtf8(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length. Zero marks a byte that cannot start a
  // sequence: a continuation byte, or F8 and above.
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  // Drops the length bits of the lead byte; each continuation byte then adds six bits. E2 82 AC
  // goes 2, 0x82, 0x20AC.
  long cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      // Moves past the lead byte only, so the bytes after it are tried again as starts of their
      // own: E2 41 42 gives -1, then A, then B.
      ++i;
      return -1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

struct CodeRange {
  long first, last;
};

// PythonPrintable searches this by halving, so the ranges must be in ascending order and must not
// overlap. Both ends of a range are inclusive.
constexpr CodeRange kUnprintable[] = {
#include "common/python_unprintable.inc"
};

// Python's str.isprintable() for one code point: false for controls,
// format characters, surrogates, private use, unassigned code points and
// separators other than the plain space.
bool PythonPrintable(long cp) {
  if (cp >= 0x20 && cp < 0x7F) return true;
  std::size_t lo = 0, hi = std::size(kUnprintable);
  // Finds the first range that does not end before cp; cp is unprintable only if that range also
  // starts at or before it. When cp lies past the last range, lo ends at the table size and the
  // bounds test below keeps it from being read.
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (kUnprintable[mid].last < cp) lo = mid + 1;
    else hi = mid;
  }
  return !(lo < std::size(kUnprintable) && kUnprintable[lo].first <= cp);
}

void AppendTimeZone(std::string& out, int offset) {
  if (offset == 0) {
    out += "tzinfo=datetime.timezone.utc";
    return;
  }
  // timedelta normalises to days and 0 <= seconds < 86400.
  long long days = offset < 0 ? -1 : 0;
  // An offset of -18000 becomes days=-1, seconds=68400, while 3600 prints seconds=3600 alone.
  // Borrowing a single day is enough only for offsets shorter than a day.
  long long secs = offset - days * 86400;
  out += "tzinfo=datetime.timezone(datetime.timedelta(";
  if (days) out += "days=" + std::to_string(days) + ", ";
  out += "seconds=" + std::to_string(secs) + "))";
}

void AppendInt(std::string& out, std::int64_t v) {
  // A 64-bit integer takes at most 20 characters with its sign, so to_chars has room and its error
  // code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// leading_comma is set when date fields already stand before the hour, as in a datetime.
void AppendTimeFields(std::string& out, const Time& t, bool leading_comma) {
  if (leading_comma) out += ", ";
  AppendInt(out, t.hour);
  out += ", ";
  AppendInt(out, t.minute);
  // The arguments are positional, so zero seconds must still be written when microseconds follow:
  // half a second past 10:30 gives 10, 30, 0, 500000.
  if (t.second || t.microsecond) {
    out += ", ";
    AppendInt(out, t.second);
  }
  if (t.microsecond) {
    out += ", ";
    AppendInt(out, t.microsecond);
  }
  // Asks whether an offset is present, not whether it is nonzero: zero still prints as
  // timezone.utc, and a time without a zone prints no tzinfo.
  if (t.utc_offset_seconds) {
    out += ", ";
    AppendTimeZone(out, *t.utc_offset_seconds);
  }
}

// Declared ahead because AppendSequence and AppendRepr call each other.
void AppendRepr(std::string& out, const Value& value);

void AppendDateFields(std::string& out, const Date& d) {
  AppendInt(out, d.year);
  out += ", ";
  AppendInt(out, d.month);
  out += ", ";
  AppendInt(out, d.day);
}

void AppendStringRepr(std::string& out, std::string_view s);

void AppendSequence(std::string& out, const std::vector<Value>& items, char open, char close,
                    bool tuple) {
  out += open;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    AppendRepr(out, items[i]);
  }
  // Python needs the comma to tell a one-item tuple, (1,), from a number in parentheses.
  if (tuple && items.size() == 1) out += ',';
  out += close;
}

// The variant's current type picks the overload, so a new alternative in Value::Storage needs one
// here too.
void AppendRepr(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) { out += "None"; }
    void operator()(bool b) { out += b ? "True" : "False"; }
    void operator()(std::int64_t i) { AppendInt(out, i); }
    void operator()(double d) { out += PythonFloatRepr(d); }
    void operator()(const std::string& s) { AppendStringRepr(out, s); }
    void operator()(const Bytes& b) { out += PythonBytesRepr(b.data); }
    void operator()(const Decimal& d) { out += "Decimal('" + PythonDecimalStr(d.text) + "')"; }
    void operator()(const Date& d) {
      out += "datetime.date(";
      AppendDateFields(out, d);
      out += ')';
    }
    void operator()(const Time& t) {
      out += "datetime.time(";
      AppendTimeFields(out, t, false);
      out += ")";
    }
    void operator()(const DateTime& dt) {
      out += "datetime.datetime(";
      AppendDateFields(out, dt.date);
      AppendTimeFields(out, dt.time, true);
      out += ")";
    }
    void operator()(const TimeDelta& t) {
      out += "datetime.timedelta(";
      bool any = false;
      auto field = [&](const char* name, std::int64_t v) {
        if (!v) return;
        if (any) out += ", ";
        out += std::string(name) + "=" + std::to_string(v);
        any = true;
      };
      field("days", t.days);
      field("seconds", t.seconds);
      field("microseconds", t.microseconds);
      // Zero fields are skipped above, so a zero span has nothing to name and prints as
      // datetime.timedelta(0).
      if (!any) out += "0";
      out += ")";
    }
    void operator()(const List& l) { AppendSequence(out, l, '[', ']', false); }
    void operator()(const Tuple& t) { AppendSequence(out, t.items, '(', ')', true); }
    void operator()(const Map& m) {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : m) {
        if (!first) out += ", ";
        first = false;
        out += PythonStringRepr(k);
        out += ": ";
        AppendRepr(out, v);
      }
      out += '}';
    }
  };
  std::visit(Visitor{out}, value.storage());
}

}  // namespace

std::string PythonFloatRepr(double value) {
  // NaN and infinity leave first, since their text has no exponent for the parsing below to find.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form, then laid out the way
  // Python's repr does: positional for exponents -4..15, scientific beyond.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  // Reads the signed exponent after the e: 150.0 arrives as 1.5e+02, which gives digits 15 and exp
  // 2.
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = negative ? "-" : "";
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      // 0.00015 has digits 15 and exp -4, so three zeros go between the point and the digits.
      out += "0." + std::string(-exp - 1, '0') + digits;
    } else if (static_cast<int>(digits.size()) <= exp + 1) {
      // The digits end at or before the units place, so zeros fill the gap and .0 marks a float:
      // 15 with exp 2 gives 150.0.
      out += digits + std::string(exp + 1 - digits.size(), '0') + ".0";
    } else {
      // The point falls inside the digits: 125 with exp 1 gives 12.5.
      out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    // The exponent has a sign and at least two digits, as in 1e+16 or 1.5e-07.
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  }
  return out;
}

std::string PythonDecimalStr(std::string_view text) {
  // Parse sign, digits and exponent; anything unexpected is kept as it is.
  std::size_t i = 0;
  std::string sign;
  // A leading plus is dropped from recognised numbers; only a minus is kept.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    if (text[i] == '-') sign = "-";
    ++i;
  }
  std::string_view rest = text.substr(i);
  // Lowers only the first argument, so the second must be given in lower case.
  auto lower_eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(a[k])) != b[k]) return false;
    return true;
  };
  if (lower_eq(rest, "nan")) return sign + "NaN";
  if (lower_eq(rest, "snan")) return sign + "sNaN";
  if (lower_eq(rest, "infinity") || lower_eq(rest, "inf")) return sign + "Infinity";
  std::string digits;
  long exp = 0;
  bool seen_dot = false, any_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      any_digit = true;
      // Each fraction digit lowers the exponent by one, so 10.50 becomes digits 1050 with exp -2
      // and keeps its trailing zero.
      if (seen_dot) --exp;
    } else if (c == '.' && !seen_dot) {
      seen_dot = true;
    } else {
      break;
    }
  }
  if (!any_digit) return std::string(text);
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::string(text);
    char* end = nullptr;
    std::string tail(text.substr(i + 1));
    long e = std::strtol(tail.c_str(), &end, 10);
    // An exponent with no text after the e, or with characters left over, makes the whole input
    // come back unchanged.
    if (tail.empty() || *end != '\0') return std::string(text);
    exp += e;
  }
  std::size_t nz = digits.find_first_not_of('0');
  // Leading zeros go, but a zero keeps one digit and its exponent, so 0.00 still prints with two
  // decimals.
  std::string coeff = nz == std::string::npos ? "0" : digits.substr(nz);
  // Decimal.__str__: positional when the exponent is not positive and the
  // number is not too small, scientific otherwise.
  long n = static_cast<long>(coeff.size());
  // leftdigits is where the point falls, counted from the start of coeff, and dotplace is where it
  // is printed; any difference becomes the exponent. 10.50 has both at 2. For 0.0000001,
  // leftdigits is -6, so dotplace is 1 and the result is 1E-7. 1.5E+3 has leftdigits 4 and
  // dotplace 1, which gives E+3.
  long leftdigits = exp + n;
  long dotplace = (exp <= 0 && leftdigits > -6) ? leftdigits : 1;
  std::string out = sign;
  if (dotplace <= 0) {
    out += "0." + std::string(-dotplace, '0') + coeff;
  } else if (dotplace >= n) {
    out += coeff + std::string(dotplace - n, '0');
  } else {
    out += coeff.substr(0, dotplace) + "." + coeff.substr(dotplace);
  }
  if (leftdigits != dotplace) {
    long e = leftdigits - dotplace;
    out += "E";
    out += e < 0 ? "-" : "+";
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

std::string PythonStringRepr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendStringRepr(out, s);
  return out;
}

namespace {

void AppendStringRepr(std::string& out, std::string_view s) {
  // Common case first: printable ASCII without quotes or backslashes.
  bool plain = true;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '\\' || c == '\'' || c == '"') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '\'';
    out.append(s);
    out += '\'';
    return;
  }
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are chosen only when the text has a single quote and no double one. With both
  // present, single quotes stay and the inner ones are escaped.
  char quote = (has_single && !has_double) ? '"' : '\'';
  out += quote;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    long cp = DecodeUtf8(s, i);
    if (cp < 0) {
      // Not valid UTF-8: Python would hold a surrogate escape here.
      AppendHexEscape(out, 'u', 0xDC00 + static_cast<unsigned char>(s[start]), 4);
      continue;
    }
    // Only the chosen quote is escaped; the other kind passes through as it is.
    if (cp == quote || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (!PythonPrintable(cp)) {
      // Takes the shortest form that fits: 0xA0 needs two digits, 0x200B four, and code points
      // from 0x10000 eight.
      if (cp < 0x100) AppendHexEscape(out, 'x', cp, 2);
      else if (cp < 0x10000) AppendHexEscape(out, 'u', cp, 4);
      else AppendHexEscape(out, 'U', cp, 8);
    } else {
      // Copies the bytes the code point was decoded from, so nothing has to be encoded again.
      out.append(s.substr(start, i - start));
    }
  }
  out += quote;
}

}  // namespace

// Works on single bytes without decoding, so each byte from 7F up gets its own escape: C3 A9
// prints as \xc3\xa9.
std::string PythonBytesRepr(std::string_view data) {
  bool has_single = data.find('\'') != std::string_view::npos;
  bool has_double = data.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out = "b";
  out += quote;
  for (char ch : data) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7F) {
      AppendHexEscape(out, 'x', c, 2);
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

void AppendPythonRepr(std::string& out, const Value& value) { AppendRepr(out, value); }

std::string PythonRepr(const Value& value) {
  std::string out;
  AppendRepr(out, value);
  return out;
}

namespace {

// The sign stands outside the padding, so -5 at width 2 gives -05. Longer numbers are not cut.
std::string Pad(long v, int width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
  return (v < 0 ? "-" : "") + s;
}

// isoformat() of a time: HH:MM:SS[.ffffff][+HH:MM[:SS]].
std::string TimeStr(const Time& t) {
  std::string out = Pad(t.hour, 2) + ":" + Pad(t.minute, 2) + ":" + Pad(t.second, 2);
  if (t.microsecond) out += "." + Pad(t.microsecond, 6);
  if (t.utc_offset_seconds) {
    int off = *t.utc_offset_seconds;
    out += off < 0 ? "-" : "+";
    // The sign is already written, so the divisions work on a positive number: -19800 gives
    // -05:30.
    if (off < 0) off = -off;
    out += Pad(off / 3600, 2) + ":" + Pad(off / 60 % 60, 2);
    if (off % 60) out += ":" + Pad(off % 60, 2);
  }
  return out;
}

std::string DateStr(const Date& d) {
  return Pad(d.year, 4) + "-" + Pad(d.month, 2) + "-" + Pad(d.day, 2);
}

}  // namespace

// Only a string at the top level goes without quotes; strings inside a container are quoted,
// because containers go through PythonRepr.
std::string PythonStr(const Value& value) {
  if (auto* s = value.get_if<std::string>()) return *s;
  if (auto* d = value.get_if<Decimal>()) return PythonDecimalStr(d->text);
  if (auto* d = value.get_if<Date>()) return DateStr(*d);
  if (auto* t = value.get_if<Time>()) return TimeStr(*t);
  if (auto* dt = value.get_if<DateTime>()) return DateStr(dt->date) + " " + TimeStr(dt->time);
  if (auto* td = value.get_if<TimeDelta>()) {
    // "[-]N day[s], H:MM:SS[.ffffff]"
    std::string out;
    if (td->days) out = std::to_string(td->days) + (td->days == 1 || td->days == -1 ? " day, " : " days, ");
    // Hours are not padded: 1 day and 7384 seconds print as 1 day, 2:03:04. The layout expects
    // seconds within one day and the sign carried by days, so minus one second is -1 day,
    // 23:59:59.
    out += std::to_string(td->seconds / 3600) + ":" + Pad(td->seconds / 60 % 60, 2) + ":" +
           Pad(td->seconds % 60, 2);
    if (td->microseconds) out += "." + Pad(td->microseconds, 6);
    return out;
  }
  return PythonRepr(value);
}

}  // namespace orvane
