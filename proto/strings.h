// Small text helpers shared by the Trovlink library and its programs.
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <string>

namespace trov {

// printf-style formatting into a std::string, e.g.
// format("Component %d \"%s\"", 3, name.c_str()).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The shortest decimal text that reads back to the same double: at least one
// digit after the point for whole numbers (1.0, 100.0), plain notation for
// magnitudes from 0.0001 up to below 1e16, otherwise exponent notation with a
// sign and at least two exponent digits (1e-05, 1.5e+16); the non-finite
// values as inf, -inf and nan.
std::string shortestDouble(double value);

// Appends the UTF-8 encoding of one character (code point up to 0x10FFFF).
void appendUtf8Char(std::string& out, char32_t c);

}  // namespace trov
