#include "common/python_repr.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(PythonFloatRepr, MatchesPythonLayout) {
  struct Case { double v; const char* want; };
  const Case cases[] = {
      {0.0, "0.0"},        {1.0, "1.0"},          {-2.5, "-2.5"},     {0.1, "0.1"},
      {1e16, "1e+16"},     {1e15, "1000000000000000.0"}, {1.5e-5, "1.5e-05"},
      {0.0001, "0.0001"},  {123456.789, "123456.789"},   {1e300, "1e+300"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(PythonFloatRepr(c.v), c.want) << c.want;
}

TEST(PythonRepr, StringsQuoteAndEscapeLikePython) {
  EXPECT_EQ(PythonStringRepr("plain"), "'plain'");
  EXPECT_EQ(PythonStringRepr("it's"), "\"it's\"");
  EXPECT_EQ(PythonStringRepr("both ' and \""), "'both \\' and \"'");
  EXPECT_EQ(PythonStringRepr("a\nb\t\\"), "'a\\nb\\t\\\\'");
  EXPECT_EQ(PythonStringRepr("\x01"), "'\\x01'");
  EXPECT_EQ(PythonStringRepr("caf\xc3\xa9"), "'caf\xc3\xa9'");
}

TEST(PythonRepr, ContainersAndDriverTypes) {
  Value row = Tuple{{Value(1), Value("a"), Value(), Value(Decimal{"10.50"}),
                     Value(Date{2024, 1, 31}), Value(true)}};
  EXPECT_EQ(PythonRepr(List{row}),
            "[(1, 'a', None, Decimal('10.50'), datetime.date(2024, 1, 31), True)]");
  EXPECT_EQ(PythonRepr(Tuple{{Value(7)}}), "(7,)");
  EXPECT_EQ(PythonRepr(Map{{"k", Value(List{})}}), "{'k': []}");
  DateTime dt{{2024, 1, 31}, {10, 0, 0, 0, 3600}};
  EXPECT_EQ(PythonRepr(dt),
            "datetime.datetime(2024, 1, 31, 10, 0, "
            "tzinfo=datetime.timezone(datetime.timedelta(seconds=3600)))");
  EXPECT_EQ(PythonRepr(Bytes{std::string("\x00'a", 3)}), "b\"\\x00'a\"");
}

TEST(PythonStr, ScalarsTakeTheirStrFormContainersTheirRepr) {
  struct Case { Value v; const char* want; };
  const Case cases[] = {
      {Value("it's"), "it's"},
      {Value(Decimal{"10.50"}), "10.50"},
      {Value(Date{2024, 1, 31}), "2024-01-31"},
      {Value(Time{9, 5, 0, 0, std::nullopt}), "09:05:00"},
      {Value(Time{9, 5, 7, 42, -5400}), "09:05:07.000042-01:30"},
      {Value(DateTime{{2024, 1, 31}, {10, 0, 0, 0, 0}}), "2024-01-31 10:00:00+00:00"},
      {Value(TimeDelta{-1, 86399, 0}), "-1 day, 23:59:59"},
      {Value(TimeDelta{2, 61, 500000}), "2 days, 0:01:01.500000"},
      {Value(), "None"},
      {Value(List{Value(Decimal{"1.0"}), Value("a")}), "[Decimal('1.0'), 'a']"},
  };
  for (const auto& c : cases) EXPECT_EQ(PythonStr(c.v), c.want) << c.want;
}

}  // namespace
}  // namespace orvane
