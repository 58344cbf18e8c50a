#include "common/pyfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zirn {
namespace {

TEST(PyRound, MatchesPythonOnExactBinaryValues) {
  struct Case {
    double value;
    int ndigits;
    double want;
  };
  // Expected values come from Python's round().
  const Case cases[] = {
      {2.5, 0, 2.0},        {0.5, 0, 0.0},       {1.5, 0, 2.0},       {-2.5, 0, -2.0},
      {2.675, 2, 2.67},     {1.005, 2, 1.0},     {0.125, 2, 0.12},    {0.375, 2, 0.38},
      {4.35, 1, 4.3},       {4.45, 1, 4.5},      {123.456, 1, 123.5}, {0.1 + 0.2, 15, 0.3},
      {2.5e-5, 5, 3e-05},   {1234.5, -2, 1200.0}, {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0},
      {50.0, -2, 0.0},      {51.0, -2, 100.0},   {150.0, -2, 200.0},  {1e300, -300, 1e300},
      {5e299, -300, 1e300}, {12345678901234567.0, -1, 1.234567890123457e+16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(py_round(c.value, c.ndigits), c.want) << py_repr(c.value) << " ndigits " << c.ndigits;
  }
}

TEST(PyRound, KeepsSignOfZeroAndNonFinite) {
  EXPECT_TRUE(std::signbit(py_round(-0.5, 0)));
  EXPECT_TRUE(std::signbit(py_round(-1e-7, 5)));
  EXPECT_FALSE(std::signbit(py_round(1e-7, 5)));
  EXPECT_TRUE(std::isnan(py_round(std::nan(""), 2)));
  EXPECT_EQ(py_round(std::numeric_limits<double>::infinity(), 2), std::numeric_limits<double>::infinity());
  EXPECT_EQ(py_round(0.1, 400), 0.1);
  EXPECT_EQ(py_round(123.0, -400), 0.0);
}

TEST(PyRepr, SpecialValues) {
  EXPECT_EQ(py_repr(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(py_repr(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(py_repr(std::nan("")), "nan");
  EXPECT_EQ(py_repr(0.0), "0.0");
  EXPECT_EQ(py_repr(-1e-05), "-1e-05");
  EXPECT_EQ(py_repr(1e16), "1e+16");
}

TEST(PyFixed, RoundsLikeFormatSpec) {
  struct Case {
    double value;
    int decimals;
    const char* want;
  };
  const Case cases[] = {{2.675, 2, "2.67"}, {0.5, 0, "0"},       {1.5, 0, "2"},
                        {2.5, 0, "2"},      {-0.001, 2, "-0.00"}, {1e20, 2, "100000000000000000000.00"},
                        {0.125, 2, "0.12"}, {3.14159, 3, "3.142"}};
  for (const Case& c : cases) EXPECT_EQ(py_fixed(c.value, c.decimals), c.want) << c.want;
  EXPECT_EQ(py_fixed(std::nan(""), 2), "nan");
  EXPECT_EQ(py_fixed(-std::numeric_limits<double>::infinity(), 2), "-inf");
  EXPECT_EQ(py_int(-42), "-42");
}

TEST(PyFormat, GroupsThousands) {
  struct Case {
    long long value;
    const char* text;
  };
  const Case cases[] = {{0, "0"},          {999, "999"},     {1000, "1,000"},
                        {1200000, "1,200,000"}, {500001, "500,001"}, {-1234, "-1,234"},
                        {std::numeric_limits<long long>::min(), "-9,223,372,036,854,775,808"}};
  for (const Case& c : cases) EXPECT_EQ(group_thousands(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace zirn
