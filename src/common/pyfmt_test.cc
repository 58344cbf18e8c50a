/*
 * Checks the formatting helpers against results Python gives: py_round on ties and negative
 * ndigits, the sign of zero and non-finite values, repr's switch to exponent form, format-spec
 * text and thousands grouping. A randomized test compares py_round and py_fixed with the text
 * printf prints and strtod parses back. Its values mix decimal magnitudes with exact binary
 * fractions k/2^n, where a method that scales and rounds would disagree.
 */
#include "common/pyfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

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
  // ndigits above 323 returns the value unchanged, and ndigits below -308 gives zero.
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

// The exact rounding printf and strtod do, over magnitudes, decimal counts
// and exact binary ties (k / 2^n), where a rounding shortcut would differ.
TEST(PyRound, AgreesWithPrintfOnManyValues) {
  // The fixed seed 7 gives the same values on every run.
  std::mt19937_64 random(7);
  // Edge values: the smallest subnormal, the largest finite double, ±1e300, 1e22 and exact ties.
  std::vector<double> values = {0.5, 2.5, 0.125, 0.375, 1e300, -1e300, 5e-324, 1.7976931348623157e308, 1e22, 9.5};
  for (int idx = 0; idx < 20000; ++idx) {
    const double mantissa = std::uniform_real_distribution<double>(1.0, 10.0)(random);
    const int exponent = std::uniform_int_distribution<int>(-12, 15)(random);
    values.push_back((idx % 2 ? -1 : 1) * mantissa * std::pow(10.0, exponent));
    // An integer up to 2^20 divided by 2^1 through 2^12 is exactly representable, and its decimal
    // form ends in 5, which makes exact ties at some decimal counts.
    const auto k = static_cast<double>(std::uniform_int_distribution<int>(0, 1 << 20)(random));
    values.push_back(k / static_cast<double>(1 << std::uniform_int_distribution<int>(1, 12)(random)));
  }
  for (double value : values) {
    for (int ndigits : {0, 1, 2, 4, 7, 12, 17}) {
      char text[1024];
      std::snprintf(text, sizeof text, "%.*f", ndigits, value);
      // The correctly rounded printf text, parsed back, is the reference, and copysign gives it
      // the same sign rule that py_round uses.
      const double want = std::copysign(std::strtod(text, nullptr), value);
      ASSERT_EQ(py_round(value, ndigits), want) << text << " ndigits " << ndigits;
      ASSERT_EQ(py_fixed(value, ndigits), text);
    }
  }
  // "1." plus 500 zeros is 502 characters, which exceeds format_fixed's 400-byte buffer and so
  // exercises its snprintf path.
  EXPECT_EQ(py_fixed(1.0, 500).size(), 502u);  // longer than a fixed buffer
}

TEST(PyRepr, SwitchesToExponentsWherePythonDoes) {
  struct Case {
    double value;
    const char* want;
  };
  const Case cases[] = {{0.0001, "0.0001"},
                        {0.00012345, "0.00012345"},
                        {1.5e-7, "1.5e-07"},
                        {1e-300, "1e-300"},
                        {-0.0, "-0.0"},
                        {123.0, "123.0"},
                        {0.1, "0.1"},
                        {1234567890123456.0, "1234567890123456.0"},
                        {12345678901234568.0, "1.2345678901234568e+16"},
                        {1e22, "1e+22"},
                        {1.7976931348623157e308, "1.7976931348623157e+308"},
                        {5e-324, "5e-324"},
                        {-2.5e-5, "-2.5e-05"}};
  for (const Case& c : cases) EXPECT_EQ(py_repr(c.value), c.want) << c.want;
  // The text already in out stays in front of the appended repr.
  std::string out = "x";
  append_py_repr(out, 0.25);
  EXPECT_EQ(out, "x0.25");
}

TEST(PyFixed, RoundsLikeFormatSpec) {
  struct Case {
    double value;
    int decimals;
    const char* want;
  };
  // Ties go to even: 0.5 gives "0" and 2.5 gives "2". -0.001 keeps its sign as "-0.00".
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
