// Helpers shared by the flasher's tests: short waits, MD5 in hex and a
// scratch directory for image files.
//
// Header-only. Thread rules: a ScratchDir belongs to one test.
#pragma once

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "espflash/espflash.h"

namespace espflash::testing {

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

inline std::string md5Hex(const std::vector<std::uint8_t>& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", d[i]);
    hex += two;
  }
  return hex;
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
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return *this / name;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

}  // namespace espflash::testing
