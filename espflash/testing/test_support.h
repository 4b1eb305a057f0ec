// Helpers shared by the flasher's tests: short waits, MD5 in hex and a
// scratch directory for image files.
//
// Header-only. Thread rules: a ScratchDir belongs to one test.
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

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("zalt-esp-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // Writes a file and returns its path.
  std::string save(const std::string& name, const std::vector<std::uint8_t>& data) const {
    std::ofstream(path_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    return *this / name;
  }

 private:
  // Scratch folders are made from several threads at once (runs in
  // parallel): each takes its own number.
  static inline std::atomic<int> counter_{0};
  std::filesystem::path path_;
};

}  // namespace espflash::testing
