// Digests and hex text used by the virtual board's state file and models.
//
// Thread rules: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// CRC-32 as in zlib, continued from `start` (0 starts a new one).
std::uint32_t crc32Of(const std::uint8_t* data, std::size_t n, std::uint32_t start = 0);
inline std::uint32_t crc32Of(const std::vector<std::uint8_t>& data, std::uint32_t start = 0) {
  return crc32Of(data.data(), data.size(), start);
}

// MD5 digest as 32 lower-case hexadecimal digits.
std::string md5Hex(const std::uint8_t* data, std::size_t n);
inline std::string md5Hex(const std::vector<std::uint8_t>& data) {
  return md5Hex(data.data(), data.size());
}

// Lower-case hex text of bytes, two digits per byte, no separators.
std::string hexOf(const std::uint8_t* data, std::size_t n);
inline std::string hexOf(const std::vector<std::uint8_t>& data) { return hexOf(data.data(), data.size()); }

// Bytes from hex text (blanks allowed between digit pairs). Throws
// std::invalid_argument for an odd digit count or a non-hex character.
std::vector<std::uint8_t> bytesFromHex(const std::string& text);

}  // namespace sim
