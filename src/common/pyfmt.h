#pragma once
// Number formatting and rounding the way the system's texts expect them
// (the formats were fixed with Python's rules).

#include <string>

namespace zirn {

// round(x, ndigits): exact decimal value, ties to even. Non-finite stay as they are.
double py_round(double value, int ndigits = 0);
// repr(float): shortest text that round-trips ("0.1", "1.0", "1e-05", "1e+16", "inf", "nan").
std::string py_repr(double value);
// Appends py_repr(value) to `out`.
void append_py_repr(std::string& out, double value);
// f"{value:.Nf}".
std::string py_fixed(double value, int decimals);
// str(int).
std::string py_int(long long value);
// f"{value:,}": 1234567 -> "1,234,567".
std::string group_thousands(long long value);

}  // namespace zirn
