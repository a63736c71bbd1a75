// The text forms the row text builds on: Decimal's layout and which code
// points Python escapes.
#include <gtest/gtest.h>

#include "common/python_repr.h"

namespace orvane {
namespace {

TEST(PythonDecimalStr, FollowsDecimalsLayout) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"10.50", "10.50"},      {"-0.00", "-0.00"},        {"0.0000001", "1E-7"},
      {"0.000001", "0.000001"}, {"1E+5", "1E+5"},          {"100", "100"},
      {"007.10", "7.10"},      {"NaN", "NaN"},            {"-Infinity", "-Infinity"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1.5e3", "1.5E+3"},     {"0.00000012345", "1.2345E-7"}, {"0", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(PythonDecimalStr(c.in), c.want) << c.in;
  EXPECT_EQ(PythonRepr(Value(Decimal{"0.0000001"})), "Decimal('1E-7')");
}

TEST(PythonStringRepr, EscapesWhatPythonDeemsUnprintable) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"\xc2\xa0", "'\\xa0'"},                // no-break space
      {"\xe2\x80\x8b", "'\\u200b'"},          // zero-width space (format)
      {"\xe2\x80\xa8", "'\\u2028'"},          // line separator
      {"\xcd\xb8", "'\\u0378'"},              // unassigned
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},  // language tag (format)
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},  // emoji stays
      {"\xd8\xa7", "'\xd8\xa7'"},             // Arabic letter stays
  };
  for (const auto& c : cases) EXPECT_EQ(PythonStringRepr(c.in), c.want) << c.want;
}

TEST(PythonStr, DriverTypesPrintAsPythonsStr) {
  EXPECT_EQ(PythonStr(Value(Decimal{"10.50"})), "10.50");
  EXPECT_EQ(PythonStr(Value(Date{2024, 1, 31})), "2024-01-31");
  Time t{10, 20, 30, 500, 19800};
  EXPECT_EQ(PythonStr(Value(DateTime{{2024, 1, 31}, t})), "2024-01-31 10:20:30.000500+05:30");
  EXPECT_EQ(PythonStr(Value(TimeDelta{-3, 14400, 0})), "-3 days, 4:00:00");
  EXPECT_EQ(PythonStr(Value(TimeDelta{1, 5, 1})), "1 day, 0:00:05.000001");
}

}  // namespace
}  // namespace orvane
