// Per-chip facts: how the flasher recognises a chip and where it reads the
// chip's identity. Only the original ESP32 is supported; the other family
// members are listed so that a wrong chip is named in the error.
//
// Plain constant data and pure functions; any thread may use them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace espflash {

struct ChipFacts {
  const char* name;            // "ESP32"
  std::uint32_t magic;         // word at MAGIC_REGISTER
  bool supported;              // this flasher can program it
  std::uint32_t efuseBase;     // eFuse block 0 read registers
  std::uint32_t dateRegister;  // APB control DATE (revision bit 31)
  std::uint32_t uartClkdiv;    // UART0 CLKDIV (crystal estimate)
  std::uint32_t romBlockSize;  // flash write block size without a stub
  std::uint32_t statusBytes;   // status bytes in each ROM reply
};

// The register whose contents differ between chip types.
inline constexpr std::uint32_t MAGIC_REGISTER = 0x40001000;

// Looks a magic value up; nullptr for an unknown chip.
const ChipFacts* chipByMagic(std::uint32_t magic);

// The ESP32's facts (the flasher's only supported chip).
const ChipFacts& esp32Facts();

// What the flasher reads from an ESP32 to describe it.
struct Esp32Registers {
  std::array<std::uint32_t, 7> efuse{};  // eFuse block 0 words 0..6
  std::uint32_t date = 0;                // APB control DATE
  std::uint32_t clkdiv = 0;              // UART0 CLKDIV
};

// The description printed in the chip summary.
struct Esp32Description {
  std::string chipName;  // "ESP32-D0WDQ6 (revision v1.0)"
  std::string features;  // "WiFi, BT, Dual Core, 240MHz, Coding Scheme None"
  int crystalMHz = 0;    // 40 or 26
  std::array<std::uint8_t, 6> mac{};
};

// Derives name, revision, features, crystal and MAC from the registers read
// at `baudrate` (the rate the UART divider was set for).
Esp32Description describeEsp32(const Esp32Registers& regs, int baudrate);

// "24:0a:c4:12:34:56".
std::string formatMac(const std::array<std::uint8_t, 6>& mac);

}  // namespace espflash
