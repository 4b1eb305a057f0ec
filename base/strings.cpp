/*
 * Implements the text helpers: format measures with one vsnprintf pass and writes with a second,
 * the UTF-8 pair encodes by code point range and decodes strictly, shortestDouble reshapes
 * to_chars' shortest scientific digits into plain or exponent form, and shortestFloat hands
 * to_chars the value narrowed to float.
 */
#include "base/strings.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace base {

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  // A va_list is spent by one vsnprintf call, so the writing pass needs its own copy.
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text;
  // A negative size (an encoding error) or zero gives an empty string.
  if (size > 0) {
    text.resize(static_cast<std::size_t>(size));
    // size + 1 leaves room for the terminating null, which std::string keeps just past size().
    std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  }
  va_end(again);
  return text;
}

void appendUtf8Char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // Example: U+00E9 gives 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | ((c >> 18) & 0x07)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::optional<char32_t> decodeUtf8Char(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Truncated: the sequence would run past the end, so i stays where it was.
  if (i + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  // Overlong forms fail here: bytes 0xC0 0x80 decode to 0, below the two-byte minimum of 0x80.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  i += length;
  return code;
}

std::string shortestDouble(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]x
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    sign = "-";
    pos = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  // The exponent follows the 'e': 1.5e+16 gives digits 15 and exponent 16.
  const int exponent = std::atoi(sci.c_str() + e + 1);
  // Drop trailing zeros of the digit string (to_chars gives none for the
  // shortest form except the lone 0).
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (exponent >= -4 && exponent < 16) {
    // Plain notation (magnitudes 1e-4 .. < 1e16; 0 too).
    std::string out;
    if (exponent < 0) {
      // Example: 0.00012 is 1.2e-04, so digits 12 and -(-4) - 1 = 3 zeros after the point give
      // 0.00012.
      out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
      const auto intLen = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= intLen) {
        // Example: 100 is 1e+02, so intLen 3 pads digit 1 to 100, then .0 follows.
        out = digits + std::string(intLen - digits.size(), '0') + ".0";
      } else {
        out = digits.substr(0, intLen) + "." + digits.substr(intLen);
      }
    }
    return sign + out;
  }
  std::string mantissa = digits.substr(0, 1);
  if (digits.size() > 1) mantissa += "." + digits.substr(1);
  char exp[16];
  // At least two exponent digits: 1e-5 prints as e-05.
  std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return sign + mantissa + exp;
}

std::string shortestFloat(double value) {
  if (std::isnan(value)) return "nan";
  char buf[64];
  // With no format argument to_chars gives its shortest form, fixed or scientific, whichever is
  // shorter.
  const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<float>(value));
  return std::string(buf, res.ptr);
}

}  // namespace base
