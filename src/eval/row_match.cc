/*
 * Decides whether two result sets hold the same rows by turning each cell into a tagged text key,
 * each row into one string of its sorted cell keys, and comparing the lists of strings. The tag
 * keeps kinds apart, so the number 1 and the text '1' differ, while numeric types share a tag.
 * HasOuterOrderBy stands apart from this: it is a small scanner over the SQL text whose answer can
 * serve as the ordered flag of RowsMatch.
 */
#include "eval/row_match.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/python_repr.h"

namespace orvane::eval {
namespace {

// Moves past a quoted run starting at i (the opening quote), honouring a
// doubled closing quote as an escape; returns the index after it.
std::size_t SkipQuoted(std::string_view s, std::size_t i, char close) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == close) {
      // ']' is left out, so a bracketed name ends at its first ']'. An unclosed quote runs to the
      // end of the text.
      if (i + 1 < s.size() && s[i + 1] == close && close != ']') {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return s.size();
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

std::string NumberKey(long double x) {
  if (!std::isfinite(x)) return std::string("n:") + (std::isnan(x) ? "nan" : (x > 0 ? "inf" : "-inf"));
  // Whole numbers are written in full so that 3.0 gets the same key as the integer 3; %g would
  // shorten 1234567 to 1.23457e+06. The bound keeps the cast within long long.
  if (x == std::floor(x) && std::fabs(x) < 1e18L) return "n:" + std::to_string(static_cast<long long>(x));
  char buf[64];
  std::snprintf(buf, sizeof buf, "n:%.*Lg", kSignificantDigits, x);
  return buf;
}

std::vector<std::string> RowKeys(const sql::ResultSet& rs) {
  std::vector<std::string> keys;
  keys.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    std::vector<std::string> cells;
    cells.reserve(row.size());
    for (const auto& cell : row) cells.push_back(CellKey(cell));
    // Sorting the cells is what makes column order irrelevant.
    std::sort(cells.begin(), cells.end());
    std::string key = std::to_string(cells.size());
    for (const auto& c : cells) {
      key += '\x1f';
      // The length before each cell keeps boundaries clear even if a text contains the separator.
      // The row (7, 'ab') becomes 2, then 3:n:7, then 4:s:ab, with \x1f between the parts.
      key += std::to_string(c.size());
      key += ':';
      key += c;
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace

bool HasOuterOrderBy(std::string_view s) {
  int depth = 0;
  bool after_order = false;  // the previous word at depth 0 was ORDER
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\'' || c == '"' || c == '`') {
      i = SkipQuoted(s, i, c);
      after_order = false;
    } else if (c == '[') {
      i = SkipQuoted(s, i, ']');
      after_order = false;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      // Stops on the newline, which then counts as a blank; comments leave after_order alone, so
      // ORDER and BY may have one between them.
      i = s.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      i = s.find("*/", i + 2);
      // Without this break, adding 2 to npos would wrap to 1 and scan the text again.
      if (i == std::string_view::npos) break;
      i += 2;
    } else if (c == '(') {
      ++depth, ++i, after_order = false;
    } else if (c == ')') {
      // An unmatched ')' must not push the depth below 0, or a later outer ORDER BY would be
      // missed.
      depth = std::max(0, depth - 1), ++i, after_order = false;
    } else if (IsWordChar(c)) {
      std::size_t j = i;
      while (j < s.size() && IsWordChar(s[j])) ++j;
      std::string word(s.substr(i, j - i));
      for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (depth == 0 && after_order && word == "BY") return true;
      after_order = depth == 0 && word == "ORDER";
      i = j;
    } else {
      if (!std::isspace(static_cast<unsigned char>(c))) after_order = false;
      ++i;
    }
  }
  return false;
}

std::string CellKey(const Value& cell) {
  if (cell.is_none()) return "z";
  if (const auto* b = cell.get_if<bool>()) return *b ? "n:1" : "n:0";
  if (const auto* i = cell.get_if<std::int64_t>()) return "n:" + std::to_string(*i);
  if (const auto* d = cell.get_if<double>()) return NumberKey(*d);
  if (const auto* dec = cell.get_if<Decimal>()) {
    const std::string& t = dec->text;
    // Integral decimals beyond a double's exact range keep every digit.
    std::size_t dot = t.find('.');
    std::string whole = t.substr(0, dot);
    bool integral = dot == std::string::npos || t.find_first_not_of('0', dot + 1) == std::string::npos;
    // The character check leaves exponent forms to strtold. For 12345678901234567.00 the fraction
    // is all zeros and the whole part has 17 characters, so the key is n:12345678901234567, the
    // same as for that integer.
    if (integral && whole.size() > 15 && whole.find_first_not_of("-+0123456789") == std::string::npos) {
      std::size_t lead = whole.find_first_not_of("+-0");
      std::string digits = lead == std::string::npos ? "0" : whole.substr(lead);
      return std::string("n:") + (whole[0] == '-' && digits != "0" ? "-" : "") + digits;
    }
    char* end = nullptr;
    long double x = std::strtold(t.c_str(), &end);
    // The number counts only if strtold consumed the entire text.
    if (end && *end == '\0' && !t.empty()) return NumberKey(x);
    return "s:" + t;  // NaN and the like, as written
  }
  if (const auto* s = cell.get_if<std::string>()) return "s:" + *s;
  // Dates and times as ISO text, as Python's str() writes them.
  if (cell.get_if<Date>() || cell.get_if<Time>() || cell.get_if<DateTime>()) return "s:" + PythonStr(cell);
  if (const auto* b = cell.get_if<Bytes>()) return "b:" + b->data;
  return "o:" + PythonRepr(cell);
}

bool RowsMatch(const sql::ResultSet& gold, const sql::ResultSet& got, bool ordered) {
  if (gold.rows.size() != got.rows.size()) return false;
  if (gold.columns.size() != got.columns.size()) return false;
  std::vector<std::string> a = RowKeys(gold), b = RowKeys(got);
  // Sorting both sides compares them as multisets, so duplicates still count: rows 1, 1, 2 do not
  // match 1, 2, 2.
  if (!ordered) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
  }
  return a == b;
}

}  // namespace orvane::eval
