/*
 * Checks chipByMagic and describeEsp32 against hand-built registers. Each table-driven test starts
 * from v1Registers and overrides only the words under test, so every field it leaves alone keeps
 * the baseline's expected output.
 */
#include "espflash/chips.h"

#include <gtest/gtest.h>

namespace espflash {
namespace {

// In this baseline, w3 0xA000 sets bits 15 and 13 (revision 1, rated frequency) and leaves bit 12
// clear (240MHz). Date bit 31 is clear. The crystal estimate is 115200 × 347 / 1e6 ≈ 39.97, so 40
// MHz.
Esp32Registers v1Registers() {
  Esp32Registers r;
  r.efuse = {0, 0xC4123456, 0x00F5240A, 0x0000A000, 0, 0, 0};
  r.date = 0x16042000;
  r.clkdiv = 347;  // 40 MHz crystal at 115200
  return r;
}

TEST(EspChips, MagicValuesNameTheChip) {
  ASSERT_NE(chipByMagic(0x00F01D83), nullptr);
  EXPECT_STREQ(chipByMagic(0x00F01D83)->name, "ESP32");
  EXPECT_TRUE(chipByMagic(0x00F01D83)->supported);
  ASSERT_NE(chipByMagic(0x000007C6), nullptr);
  EXPECT_STREQ(chipByMagic(0x000007C6)->name, "ESP32-S2");
  EXPECT_FALSE(chipByMagic(0x000007C6)->supported);
  // An unknown magic yields nullptr.
  EXPECT_EQ(chipByMagic(0x12345678), nullptr);
}

TEST(EspChips, MacComesFromEfuseWordsOneAndTwo) {
  struct Case {
    std::uint32_t w1, w2;
    const char* mac;
  };
  // In the third case, w2 0xFFFF0000 still yields all-zero bytes, because only w2's low 16 bits
  // reach the MAC.
  const Case cases[] = {
      {0xC4123456, 0x00F5240A, "24:0a:c4:12:34:56"},
      {0xA453DCB1, 0x00B230AE, "30:ae:a4:53:dc:b1"},  // a published block-0 dump
      {0x00000000, 0xFFFF0000, "00:00:00:00:00:00"},  // the CRC byte is not part of it
  };
  for (const Case& c : cases) {
    Esp32Registers r = v1Registers();
    r.efuse[1] = c.w1;
    r.efuse[2] = c.w2;
    EXPECT_EQ(formatMac(describeEsp32(r, 115200).mac), c.mac);
  }
}

TEST(EspChips, RevisionPackageAndFeatures) {
  struct Case {
    const char* name;
    std::uint32_t w3, w4, w5, w6, date;
    const char* chip;
    const char* features;
  };
  // In the PICO-D4 case, w3 0xBA03 sets bits 0 and 1 (single core, no BT), bits 9 and 11 (package
  // 5) and bits 12, 13 and 15 (160MHz, revision 1). In the v3.0 case, w3 bit 9 gives package 1,
  // which gets the -V3 suffix.
  const Case cases[] = {
      {"v1.0 D0WDQ6", 0xA000, 0, 0, 0, 0x16042000, "ESP32-D0WDQ6 (revision v1.0)",
       "WiFi, BT, Dual Core, 240MHz, Coding Scheme None"},
      {"v0 without any revision bit", 0x2000, 0, 0, 0, 0x16042000, "ESP32-D0WDQ6 (revision v0.0)",
       "WiFi, BT, Dual Core, 240MHz, Coding Scheme None"},
      {"v3.0 D0WD", 0xA200, 0, 0x00100000, 0, 0x96042000, "ESP32-D0WD-V3 (revision v3.0)",
       "WiFi, BT, Dual Core, 240MHz, Coding Scheme None"},
      {"v1.1 minor bits", 0xA000, 0, 0x01000000, 0, 0x16042000, "ESP32-D0WDQ6 (revision v1.1)",
       "WiFi, BT, Dual Core, 240MHz, Coding Scheme None"},
      {"PICO-D4, 160 MHz, single core, no BT", 0xBA03, 0, 0, 0, 0x16042000,
       "ESP32-PICO-D4 (revision v1.0)", "WiFi, Single Core, 160MHz, Coding Scheme None"},
      {"VRef in eFuse, 3/4 coding", 0xA000, 0x0500, 0, 1, 0x16042000,
       "ESP32-D0WDQ6 (revision v1.0)",
       "WiFi, BT, Dual Core, 240MHz, VRef calibration in efuse, Coding Scheme 3/4"},
      {"frequency not rated", 0x8000, 0, 0, 0, 0x16042000, "ESP32-D0WDQ6 (revision v1.0)",
       "WiFi, BT, Dual Core, Coding Scheme None"},
  };
  for (const Case& c : cases) {
    Esp32Registers r = v1Registers();
    r.efuse[3] = c.w3;
    r.efuse[4] = c.w4;
    r.efuse[5] = c.w5;
    r.efuse[6] = c.w6;
    r.date = c.date;
    const Esp32Description d = describeEsp32(r, 115200);
    EXPECT_EQ(d.chipName, c.chip) << c.name;
    EXPECT_EQ(d.features, c.features) << c.name;
  }
}

TEST(EspChips, CrystalFromTheUartDivider) {
  struct Case {
    int baud;
    std::uint32_t clkdiv;
    int mhz;
  };
  // 57600 × 451 / 1e6 ≈ 25.98 is below 33, so it picks 26 MHz. The last case's 0x00500000 lies
  // above the 20-bit mask.
  const Case cases[] = {
      {115200, 347, 40}, {57600, 694, 40}, {115200, 354, 40},               // the documented trace
      {115200, 226, 26}, {57600, 451, 26}, {115200, 0x00500000 | 347, 40},  // fraction bits ignored
  };
  for (const Case& c : cases) {
    Esp32Registers r = v1Registers();
    r.clkdiv = c.clkdiv;
    EXPECT_EQ(describeEsp32(r, c.baud).crystalMHz, c.mhz) << c.baud << " " << c.clkdiv;
  }
}

}  // namespace
}  // namespace espflash
