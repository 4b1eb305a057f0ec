/*
 * Recognises a chip from the word read at its magic register, and turns ESP32 eFuse, date and UART
 * divider registers into a printable description. chipByMagic returns the first matching row, and
 * esp32Facts returns row 0, so the ESP32 row must stay first. describeEsp32 depends only on its
 * arguments.
 */
#include "espflash/chips.h"

#include <cstdio>

namespace espflash {

namespace {

// Magic values of the family; only the first is programmed by this flasher.
constexpr ChipFacts CHIPS[] = {
    {"ESP32", 0x00F01D83, true, 0x3FF5A000, 0x3FF6607C, 0x3FF40014, 0x400, 4},
    {"ESP8266", 0xFFF0C101, false, 0, 0, 0, 0x400, 2},
    {"ESP32-S2", 0x000007C6, false, 0, 0, 0, 0x400, 2},
    {"ESP32-S3", 0x00000009, false, 0, 0, 0, 0x400, 2},
    {"ESP32-C3", 0x6921506F, false, 0, 0, 0, 0x400, 2},
    {"ESP32-C3", 0x1B31506F, false, 0, 0, 0, 0x400, 2},
    {"ESP32-C2", 0x6F51306F, false, 0, 0, 0, 0x400, 2},
};

bool bit(std::uint32_t word, int n) { return (word >> n) & 1u; }

// The code is built in describeEsp32 from four bits. Any code with bit 3 set (8 to 15), and any
// code not listed, gets the generic name.
const char* packageName(unsigned package) {
  switch (package) {
    case 0:
      return "ESP32-D0WDQ6";
    case 1:
      return "ESP32-D0WD";
    case 2:
      return "ESP32-D2WDQ5";
    case 4:
      return "ESP32-PICO-D2";
    case 5:
      return "ESP32-PICO-D4";
    case 6:
      return "ESP32-PICO-V3-02";
    default:
      return "unknown ESP32";
  }
}

// Only the two low bits of eFuse word 6 count, so every input falls into one of the four cases.
const char* codingScheme(unsigned scheme) {
  switch (scheme & 3u) {
    case 0:
      return "None";
    case 1:
      return "3/4";
    case 2:
      return "Repeat (UNSUPPORTED)";
    default:
      return "Invalid";
  }
}

}  // namespace

const ChipFacts* chipByMagic(std::uint32_t magic) {
  for (const ChipFacts& c : CHIPS) {
    if (c.magic == magic) return &c;
  }
  return nullptr;
}

const ChipFacts& esp32Facts() { return CHIPS[0]; }

Esp32Description describeEsp32(const Esp32Registers& regs, int baudrate) {
  const std::uint32_t w1 = regs.efuse[1], w2 = regs.efuse[2], w3 = regs.efuse[3];
  const std::uint32_t w4 = regs.efuse[4], w5 = regs.efuse[5], w6 = regs.efuse[6];
  Esp32Description d;

  // The bytes are w2 bits 15..0, then w1 from its high byte to its low byte, and w2's upper 16
  // bits are dropped. For example, w1 0xC4123456 and w2 0x00F5240A give 24:0a:c4:12:34:56.
  d.mac = {static_cast<std::uint8_t>(w2 >> 8),  static_cast<std::uint8_t>(w2),
           static_cast<std::uint8_t>(w1 >> 24), static_cast<std::uint8_t>(w1 >> 16),
           static_cast<std::uint8_t>(w1 >> 8),  static_cast<std::uint8_t>(w1)};

  int major = 0;
  const bool rev1 = bit(w3, 15), rev2 = bit(w5, 20), rev3 = bit(regs.date, 31);
  // Without w3 bit 15, the major revision stays 0 whatever the other two bits hold.
  if (rev1) major = rev2 ? (rev3 ? 3 : 2) : 1;
  const unsigned minor = (w5 >> 24) & 3u;
  const unsigned package = (bit(w3, 2) ? 8u : 0u) | ((w3 >> 9) & 7u);
  std::string name = packageName(package);
  if (major == 3 && (package == 0 || package == 1)) name += "-V3";
  d.chipName = name + " (revision v" + std::to_string(major) + "." + std::to_string(minor) + ")";

  std::string f = "WiFi";
  if (!bit(w3, 1)) f += ", BT";
  f += bit(w3, 0) ? ", Single Core" : ", Dual Core";
  if (bit(w3, 13)) f += bit(w3, 12) ? ", 160MHz" : ", 240MHz";
  if (((w4 >> 8) & 0x1Fu) != 0) f += ", VRef calibration in efuse";
  f += ", Coding Scheme ";
  f += codingScheme(w6);
  d.features = f;

  // Only the divider's low 20 bits are used. At 115200 baud, a divider of 347 gives 39.97, which
  // is above 33, so the crystal is 40 MHz; 226 gives 26.04, so it is 26 MHz.
  const double estimate = static_cast<double>(baudrate) * (regs.clkdiv & 0xFFFFFu) / 1e6;
  d.crystalMHz = estimate > 33 ? 40 : 26;
  return d;
}

std::string formatMac(const std::array<std::uint8_t, 6>& mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

}  // namespace espflash
