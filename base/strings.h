// Small text helpers shared by every folder: printf-style formatting, the
// shortest round-trip text of a double, UTF-8 characters.
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// printf-style formatting into a std::string, e.g.
// format("Component %d \"%s\"", 3, name.c_str()). (MinGW's C++ library
// formats as C99 does, %zu and %lld included: its checks are gnu_printf's.)
#ifdef __MINGW32__
std::string format(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#endif

// The shortest decimal text that reads back to the same double: at least one
// digit after the point for whole numbers (1.0, 100.0), plain notation for
// magnitudes from 0.0001 up to below 1e16, otherwise exponent notation with a
// sign and at least two exponent digits (1e-05, 1.5e+16); the non-finite
// values as inf, -inf and nan.
std::string shortestDouble(double value);

// The shortest text that reads back to the same 32-bit float as `value`
// (a parameter value, a float held as a double): 1e-05, 2.7, 1402, -0.5,
// 3.4028235e+38; fixed notation unless the exponent form is shorter; the
// non-finite values as inf, -inf and nan.
std::string shortestFloat(double value);

// Appends the UTF-8 encoding of one character (code point up to 0x10FFFF).
void appendUtf8Char(std::string& out, char32_t c);

// Decodes the UTF-8 character that starts at text[i] and advances i past it.
// Strict: none (i unchanged) for a byte that starts no valid sequence, a
// truncated sequence, an overlong form, a surrogate or a code point above
// 0x10FFFF.
std::optional<char32_t> decodeUtf8Char(std::string_view text, std::size_t& i);

}  // namespace base
