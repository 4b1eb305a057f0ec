// CRC-8/MAXIM-DOW (Dallas 1-Wire): polynomial 0x31 processed bit-reflected
// (0x8C), initial value 0, reflected in and out, no final XOR. Check value
// over "123456789": 0xA1. Used by the bootloader frames and by the ESP32
// eFuse MAC checksum.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

inline std::uint8_t crc8Maxim(const std::uint8_t* data, std::size_t n, std::uint8_t crc = 0) {
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C) : static_cast<std::uint8_t>(crc >> 1);
  }
  return crc;
}

}  // namespace sim
