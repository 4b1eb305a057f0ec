// Digests and hex text: CRC-8 (the bootloader's frames, the ESP32 eFuse MAC
// check), CRC-32 as in zlib (file transfer, compressed flash writes), MD5
// (flash verification, description cache names, state files).
//
// Thread rules: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace base {

// CRC-8/MAXIM-DOW: polynomial 0x31 reflected (0x8C), init 0, reflected
// input and output, no final XOR. Check value over "123456789": 0xA1.
// `crc` continues a previous run (0 starts a new one).
constexpr std::uint8_t crc8(const std::uint8_t* data, std::size_t size, std::uint8_t crc = 0) {
  for (std::size_t i = 0; i < size; ++i) {
    crc = static_cast<std::uint8_t>(crc ^ data[i]);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C)
                      : static_cast<std::uint8_t>(crc >> 1);
    }
  }
  return crc;
}

// CRC-32 as in zlib, continued from `start` (0 starts a new one).
std::uint32_t crc32Of(const std::uint8_t* data, std::size_t n, std::uint32_t start = 0);
inline std::uint32_t crc32Of(const std::vector<std::uint8_t>& data, std::uint32_t start = 0) {
  return crc32Of(data.data(), data.size(), start);
}

// MD5 digest (one implementation per platform library: md5-openssl.cpp).
// Throws std::runtime_error when the platform's digest fails.
using Md5 = std::array<std::uint8_t, 16>;
Md5 md5(const std::uint8_t* data, std::size_t n);

// MD5 digest as 32 lower-case hexadecimal digits.
std::string md5Hex(const std::uint8_t* data, std::size_t n);
inline std::string md5Hex(const std::vector<std::uint8_t>& data) {
  return md5Hex(data.data(), data.size());
}
inline std::string md5Hex(const std::string& text) {
  return md5Hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Lower-case hex text of bytes, two digits per byte, no separators.
std::string hexOf(const std::uint8_t* data, std::size_t n);
inline std::string hexOf(const std::vector<std::uint8_t>& data) {
  return hexOf(data.data(), data.size());
}

// Bytes from hex text (blanks allowed between digit pairs). Throws
// std::invalid_argument for an odd digit count or a non-hex character.
std::vector<std::uint8_t> bytesFromHex(const std::string& text);

}  // namespace base
