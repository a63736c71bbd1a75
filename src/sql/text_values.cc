#include "sql/text_values.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace orvane::sql::internal {
namespace {

// Reads exactly n digits at s[pos].
bool Digits(std::string_view s, std::size_t& pos, int n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

bool ValidDate(int y, int m, int d) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int dim = kDays[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) dim = 29;
  return d <= dim;
}

bool ParseDateAt(std::string_view s, std::size_t& pos, Date& d) {
  if (!Digits(s, pos, 4, d.year)) return false;
  if (pos >= s.size() || s[pos++] != '-') return false;
  if (!Digits(s, pos, 2, d.month)) return false;
  if (pos >= s.size() || s[pos++] != '-') return false;
  if (!Digits(s, pos, 2, d.day)) return false;
  return ValidDate(d.year, d.month, d.day);
}

bool ParseTimeAt(std::string_view s, std::size_t& pos, Time& t, bool with_zone) {
  if (!Digits(s, pos, 2, t.hour)) return false;
  if (pos >= s.size() || s[pos++] != ':') return false;
  if (!Digits(s, pos, 2, t.minute)) return false;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!Digits(s, pos, 2, t.second)) return false;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int us = 0, n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 6) {
        us = us * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    while (n < 6) {
      us *= 10;
      ++n;
    }
    t.microsecond = us;
  }
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return false;
  if (with_zone && pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos++] == '-' ? -1 : 1;
    int hh = 0, mm = 0, ss = 0;
    if (!Digits(s, pos, 2, hh)) return false;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!Digits(s, pos, 2, mm)) return false;
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!Digits(s, pos, 2, ss)) return false;
      }
    }
    t.utc_offset_seconds = sign * (hh * 3600 + mm * 60 + ss);
  } else if (with_zone && pos < s.size() && s[pos] == 'Z') {
    ++pos;
    t.utc_offset_seconds = 0;
  }
  return pos == s.size();
}

}  // namespace

std::optional<Date> ParseDate(std::string_view s) {
  Date d;
  std::size_t pos = 0;
  if (!ParseDateAt(s, pos, d) || pos != s.size()) return std::nullopt;
  return d;
}

std::optional<Time> ParseTime(std::string_view s, bool with_zone) {
  Time t;
  std::size_t pos = 0;
  if (!ParseTimeAt(s, pos, t, with_zone)) return std::nullopt;
  return t;
}

std::optional<DateTime> ParseDateTime(std::string_view s, bool with_zone) {
  DateTime dt;
  std::size_t pos = 0;
  if (!ParseDateAt(s, pos, dt.date)) return std::nullopt;
  if (pos == s.size()) return dt;
  if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
  ++pos;
  if (!ParseTimeAt(s, pos, dt.time, with_zone)) return std::nullopt;
  return dt;
}

double ParseFloat(std::string_view s) {
  double v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec == std::errc() && res.ptr == s.data() + s.size()) return v;
  std::string t(s);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool neg = !t.empty() && t[0] == '-';
  std::string_view body = (neg || (!t.empty() && t[0] == '+')) ? std::string_view(t).substr(1) : t;
  if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (body == "inf" || body == "infinity")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return std::strtod(t.c_str(), nullptr);
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

TimeDelta NormalizeTimeDelta(long double days, long double seconds, long double micro) {
  // In 128 bits: a PostgreSQL interval reaches 178 million years, past what
  // 64-bit microseconds hold (292,000 years). The day count stays true, so a
  // span beyond timedelta's range is refused when it becomes one rather than
  // wrapping to a wrong value.
  __int128 whole_days = static_cast<__int128>(std::truncl(days));
  __int128 us = whole_days * 86400000000LL +
                static_cast<__int128>(std::roundl((days - std::truncl(days)) * 86400e6L + seconds * 1e6L + micro));
  __int128 s = us / 1000000, rem = us % 1000000;
  if (rem < 0) {
    rem += 1000000;
    --s;
  }
  __int128 d = s / 86400, sr = s % 86400;
  if (sr < 0) {
    sr += 86400;
    --d;
  }
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  if (d > kMax) d = kMax;
  if (d < -kMax) d = -kMax;
  return TimeDelta{static_cast<std::int64_t>(d), static_cast<std::int64_t>(sr), static_cast<std::int64_t>(rem)};
}

}  // namespace orvane::sql::internal
