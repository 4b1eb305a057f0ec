// Test helper: a pseudo-terminal pair standing in for a serial device.
//
// The code under test opens `slavePath` like any serial port; the test plays
// the device on `master`. The pair keeps its own descriptor of the slave open
// (in raw mode, so nothing written before the code under test opens the port
// is echoed or line-edited), so that closing and reopening the port under
// test does not make the master side see a hang-up. hangUp() closes the
// master: the slave side then sees the device vanish, like an unplugged USB
// adapter.
//
// Header-only; every wait is bounded by the given timeout.
//
// Thread rules: one PtyPair per test; writeMaster() and readMaster() may run
// on two different threads at once, nothing else may race.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace trov::testing {

class PtyPair {
 public:
  PtyPair() {
    char name[256] = {};
    if (::openpty(&master, &slaveFd, name, nullptr, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "openpty");
    }
    slavePath = name;
    termios tio{};
    if (::tcgetattr(slaveFd, &tio) == 0) {
      ::cfmakeraw(&tio);
      ::tcsetattr(slaveFd, TCSANOW, &tio);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slaveFd, F_SETFD, FD_CLOEXEC);
  }
  ~PtyPair() {
    hangUp();
    closeSlave();
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int master = -1;        // the device's end; -1 after hangUp()
  int slaveFd = -1;       // the pair's own hold on the slave; -1 once closed
  std::string slavePath;  // e.g. /dev/pts/7: what the code under test opens

  // Closes the master end: readers of the slave see a hang-up.
  void hangUp() {
    if (master >= 0) {
      ::close(master);
      master = -1;
    }
  }
  // Drops the pair's own hold on the slave.
  void closeSlave() {
    if (slaveFd >= 0) {
      ::close(slaveFd);
      slaveFd = -1;
    }
  }

  // Writes all bytes to the master (the device "sends" them).
  void writeMaster(const std::vector<std::uint8_t>& data) const {
    writeAll(master, data.data(), data.size());
  }
  void writeMaster(std::string_view text) const {
    writeAll(master, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }

  // Reads what the code under test wrote: waits up to `timeout` for the
  // first byte, then takes what is pending, at most `max` bytes.
  std::vector<std::uint8_t> readMaster(
      std::size_t max = 4096,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) const {
    std::vector<std::uint8_t> out(max);
    if (!waitReadable(master, timeout)) return {};
    ssize_t n = ::read(master, out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

  // Reads until `count` bytes arrived or `timeout` (for the whole call) ran
  // out; returns what arrived.
  std::vector<std::uint8_t> readMasterExact(
      std::size_t count,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) const {
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) break;
      auto part = readMaster(count - out.size(), left);
      if (part.empty()) break;
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }

 private:
  static bool waitReadable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & POLLIN);
  }

  static void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{fd, POLLOUT, 0};
          if (::poll(&p, 1, 1000) <= 0) {
            throw std::runtime_error("pty master: write timed out");
          }
          continue;
        }
        throw std::system_error(errno, std::generic_category(), "pty master write");
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
};

}  // namespace trov::testing
