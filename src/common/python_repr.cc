#include "common/python_repr.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <variant>

namespace orvane {
namespace {

void AppendHexEscape(std::string& out, char prefix, unsigned value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%c%0*x", prefix, width, value);
  out += buf;
}

// Decodes one UTF-8 sequence starting at s[i]; returns the code point and
// advances i, or returns -1 (and advances by one) on a malformed byte.
long DecodeUtf8(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  long cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

// Code points that Python's str.isprintable() rejects among those a
// database is likely to hand back: C0/C1 controls, separators other than
// the plain space, soft hyphen, BOM and other format characters.
bool PythonPrintable(long cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
      (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF)
    return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp == 0xFFF9 || cp == 0xFFFA || cp == 0xFFFB) return false;
  return true;
}

void AppendTimeZone(std::string& out, int offset) {
  if (offset == 0) {
    out += "tzinfo=datetime.timezone.utc";
    return;
  }
  // timedelta normalises to days and 0 <= seconds < 86400.
  long long days = offset < 0 ? -1 : 0;
  long long secs = offset - days * 86400;
  out += "tzinfo=datetime.timezone(datetime.timedelta(";
  if (days) out += "days=" + std::to_string(days) + ", ";
  out += "seconds=" + std::to_string(secs) + "))";
}

void AppendTimeFields(std::string& out, const Time& t, bool leading_comma) {
  if (leading_comma) out += ", ";
  out += std::to_string(t.hour) + ", " + std::to_string(t.minute);
  if (t.second || t.microsecond) out += ", " + std::to_string(t.second);
  if (t.microsecond) out += ", " + std::to_string(t.microsecond);
  if (t.utc_offset_seconds) {
    out += ", ";
    AppendTimeZone(out, *t.utc_offset_seconds);
  }
}

void AppendRepr(std::string& out, const Value& value);

void AppendSequence(std::string& out, const std::vector<Value>& items, char open, char close,
                    bool tuple) {
  out += open;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    AppendRepr(out, items[i]);
  }
  if (tuple && items.size() == 1) out += ',';
  out += close;
}

void AppendRepr(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) { out += "None"; }
    void operator()(bool b) { out += b ? "True" : "False"; }
    void operator()(std::int64_t i) { out += std::to_string(i); }
    void operator()(double d) { out += PythonFloatRepr(d); }
    void operator()(const std::string& s) { out += PythonStringRepr(s); }
    void operator()(const Bytes& b) { out += PythonBytesRepr(b.data); }
    void operator()(const Decimal& d) { out += "Decimal('" + d.text + "')"; }
    void operator()(const Date& d) {
      out += "datetime.date(" + std::to_string(d.year) + ", " + std::to_string(d.month) + ", " +
             std::to_string(d.day) + ")";
    }
    void operator()(const Time& t) {
      out += "datetime.time(";
      AppendTimeFields(out, t, false);
      out += ")";
    }
    void operator()(const DateTime& dt) {
      out += "datetime.datetime(" + std::to_string(dt.date.year) + ", " +
             std::to_string(dt.date.month) + ", " + std::to_string(dt.date.day);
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
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = negative ? "-" : "";
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0." + std::string(-exp - 1, '0') + digits;
    } else if (static_cast<int>(digits.size()) <= exp + 1) {
      out += digits + std::string(exp + 1 - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  }
  return out;
}

std::string PythonStringRepr(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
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
      if (cp < 0x100) AppendHexEscape(out, 'x', cp, 2);
      else if (cp < 0x10000) AppendHexEscape(out, 'u', cp, 4);
      else AppendHexEscape(out, 'U', cp, 8);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += quote;
  return out;
}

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

std::string PythonRepr(const Value& value) {
  std::string out;
  AppendRepr(out, value);
  return out;
}

namespace {

std::string TwoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string DateIso(const Date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

// time.isoformat(): HH:MM:SS[.ffffff][+HH:MM[:SS]]
std::string TimeIso(const Time& t) {
  std::string out = TwoDigits(t.hour) + ":" + TwoDigits(t.minute) + ":" + TwoDigits(t.second);
  if (t.microsecond) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06d", t.microsecond);
    out += buf;
  }
  if (t.utc_offset_seconds) {
    int off = *t.utc_offset_seconds;
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += TwoDigits(off / 3600) + ":" + TwoDigits(off % 3600 / 60);
    if (off % 60) out += ":" + TwoDigits(off % 60);
  }
  return out;
}

// str(timedelta): [D day[s], ]H:MM:SS[.ffffff]
std::string TimeDeltaStr(const TimeDelta& t) {
  std::int64_t hh = t.seconds / 3600, mm = t.seconds % 3600 / 60, ss = t.seconds % 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(hh),
                static_cast<long long>(mm), static_cast<long long>(ss));
  std::string out = buf;
  if (t.days) {
    out = std::to_string(t.days) + (t.days == 1 || t.days == -1 ? " day, " : " days, ") + out;
  }
  if (t.microseconds) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(t.microseconds));
    out += buf;
  }
  return out;
}

}  // namespace

std::string PythonStr(const Value& value) {
  if (auto* s = value.get_if<std::string>()) return *s;
  // Scalars whose str() differs from their repr(); containers always use
  // the repr of their items, as Python does.
  if (auto* d = value.get_if<Decimal>()) return d->text;
  if (auto* d = value.get_if<Date>()) return DateIso(*d);
  if (auto* t = value.get_if<Time>()) return TimeIso(*t);
  if (auto* dt = value.get_if<DateTime>()) return DateIso(dt->date) + " " + TimeIso(dt->time);
  if (auto* td = value.get_if<TimeDelta>()) return TimeDeltaStr(*td);
  return PythonRepr(value);
}

}  // namespace orvane
