// The parts of SerialPort that are the same on every platform; the
// platform's halves are serial_port-posix.cpp and serial_port-win32.cpp.
#include "proto/transport/serial_port.h"

#include <utility>

namespace trov {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// The members are set before open(), which reopens with the same device and rate. If open()
// throws, the constructor throws, and no destructor runs for the half-built port.
SerialPort::SerialPort(std::string device, int baudrate)
    : device_(std::move(device)), baudrate_(baudrate) {
  open();
}

SerialPort::~SerialPort() { close(); }

void SerialPort::setBaudrate(int baudrate) {
  if (baudrate <= 0) {
    throw SerialError(device_ + ": invalid baud rate " + std::to_string(baudrate));
  }
  // The new rate is stored first, so a closed port keeps it for the next open. If configure()
  // fails on an open port, the old rate is put back: a change from 115200 to 921600 that throws
  // still reports 115200.
  int previous = std::exchange(baudrate_, baudrate);
  if (!isOpen()) return;
  try {
    configure();
  } catch (...) {
    baudrate_ = previous;
    throw;
  }
}

std::vector<std::uint8_t> SerialPort::read(std::size_t max, std::chrono::milliseconds timeout) {
  std::vector<std::uint8_t> out(max);
  // Sized for the largest read, then cut to what came: with max 16 and 3 bytes pending, the result
  // holds 3.
  out.resize(read(out.data(), max, timeout));
  return out;
}

std::vector<std::uint8_t> SerialPort::readExact(std::size_t count,
                                                std::chrono::milliseconds timeout) {
  std::vector<std::uint8_t> out(count);
  std::size_t got = 0;
  const auto deadline = Clock::now() + timeout;
  while (got < count) {
    // The time left is recomputed on each pass, so the timeout bounds the whole call. With 1 s and
    // 2 bytes arriving after 300 ms, the next read waits at most about 700 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) break;
    std::size_t n = read(out.data() + got, count - got, left);
    // A read that times out with nothing ends the loop, and the caller gets fewer than count
    // bytes.
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

}  // namespace trov
