// Helpers shared by the flasher's tests: short waits, MD5 in hex and the
// scratch folder for image files (base/testing/scratch_dir.h).
//
// Header-only. Thread rules: those of base/testing/scratch_dir.h.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/testing/scratch_dir.h"
#include "espflash/espflash.h"
#include "espflash/wire.h"

namespace espflash::testing {

using base::md5Hex;

// A reply frame of the ROM loader as the chip sends it, SLIP-encoded:
// 01, op, size, value, payload, status, error, 0, 0.
inline std::vector<std::uint8_t> romReply(std::uint8_t op, std::uint32_t value = 0,
                                          const std::vector<std::uint8_t>& payload = {},
                                          std::uint8_t status = 0, std::uint8_t error = 0) {
  std::vector<std::uint8_t> packet{0x01, op};
  const std::size_t size = payload.size() + 4;
  packet.push_back(static_cast<std::uint8_t>(size));
  packet.push_back(static_cast<std::uint8_t>(size >> 8));
  wire::putWord(packet, value);
  packet.insert(packet.end(), payload.begin(), payload.end());
  for (std::uint8_t b : {status, error, std::uint8_t{0}, std::uint8_t{0}}) packet.push_back(b);
  return wire::slipEncode(packet);
}

// Settings for a chip on a pseudo-terminal: no reset pauses to speak of, and
// the given SYNC and command waits.
inline Settings quickSettings(std::chrono::milliseconds sync, std::chrono::milliseconds command) {
  Settings s;
  s.syncTimeout = sync;
  s.commandTimeout = command;
  s.resetHold = std::chrono::milliseconds(1);
  s.resetDelay = std::chrono::milliseconds(1);
  s.slowResetDelay = std::chrono::milliseconds(2);
  s.baudSettle = std::chrono::milliseconds(1);
  return s;
}

// The scratch folder of every layer's tests (base/testing/scratch_dir.h).
using base::testing::ScratchDir;

}  // namespace espflash::testing
