// The flasher's argument vector: grammar, numbers, images and the checks
// made before any port is touched.
//
// Pure functions apart from reading the image files; any thread may call
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace espflash {

inline constexpr std::uint32_t SECTOR_SIZE = 4096;

struct ImageRequest {
  std::uint32_t offset = 0;
  std::string path;
};

struct Invocation {
  enum class Command { WriteFlash, ReadMac, EraseRegion };
  Command command = Command::ReadMac;
  bool stayInLoader = false;  // --after no_reset
  int connectAttempts = 7;
  int baudrate = 115200;
  std::optional<std::string> port;
  // write_flash
  std::vector<ImageRequest> images;
  bool eraseAll = false;
  // erase_region
  std::uint32_t eraseOffset = 0;
  std::uint32_t eraseLength = 0;
};

// A decimal or "0x" hexadecimal number that fits in 32 bits, nothing else.
// A decimal number with a leading zero ("010": octal 8 or decimal 10?) is
// refused.
std::optional<std::uint32_t> parseNumber(std::string_view text);

// Takes the vector apart; throws UsageError when it breaks the grammar or a
// number is not one.
Invocation parseInvocation(const std::vector<std::string>& args);

// One image as it will be written.
struct Image {
  std::uint32_t offset = 0;
  std::string path;
  std::vector<std::uint8_t> data;  // the file padded with 0xFF to a multiple of 4
  bool empty() const { return data.empty(); }
};

// Reads every image of a write_flash vector and checks that each fits in
// `flashSize` and that no two share a 4096-byte sector. Throws Error with
// the open error's message or the conflict.
std::vector<Image> loadImages(const std::vector<ImageRequest>& requests, std::uint32_t flashSize);

// Checks the region of an erase_region vector: both numbers multiples of
// 4096, and the region inside `flashSize`. Throws Error.
void checkEraseRegion(std::uint32_t offset, std::uint32_t length, std::uint32_t flashSize);

}  // namespace espflash
