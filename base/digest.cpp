/*
 * Computes zlib's CRC-32 in slices, turns bytes or a digest from the platform's md5() into
 * lower-case hex, and parses hex text back into bytes.
 */
#include "base/digest.h"

#include <zlib.h>

#include <stdexcept>

namespace base {

std::uint32_t crc32Of(const std::uint8_t* data, std::size_t n, std::uint32_t start) {
  uLong crc = start;
  while (n > 0) {
    // zlib's crc32 takes a uInt length, so at most 1 GiB goes per call, each continuing from the
    // last: 3 GiB takes three calls.
    uInt part = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    crc = ::crc32(crc, data, part);
    data += part;
    n -= part;
  }
  return static_cast<std::uint32_t>(crc);
}

std::string md5Hex(const std::uint8_t* data, std::size_t n) {
  const Md5 digest = md5(data, n);
  return hexOf(digest.data(), digest.size());
}

std::string hexOf(const std::uint8_t* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first: the byte 0xA7 gives "a7".
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::vector<std::uint8_t> bytesFromHex(const std::string& text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    // A blank is skipped only between pairs; "a b" reaches nibble() with the blank and throws.
    if (c == ' ' && high < 0) continue;
    int v = nibble(c);
    if (v < 0) throw std::invalid_argument("not a hex digit in \"" + text.substr(0, 40) + "\"");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

}  // namespace base
