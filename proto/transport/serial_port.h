// The serial-port layer under every serial link of the tool: the Trovlink
// serial stream, the bootloader link, the ESP32 flasher and the virtual
// board's tests. Our own thin layer over the platform (termios + poll on
// POSIX, serial_port-posix.cpp; the Win32 communications API on Windows,
// serial_port-win32.cpp): 8 data bits, no parity, 1 stop bit, no flow
// control, raw mode.
//
// Thread rules: one thread reads, any number of threads may write at the same
// time as that read (writes are serialised inside). open/close/setBaudrate
// must not race with read or write; the owner calls them while no other
// thread uses the port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "proto/transport/link_error.h"

namespace trov {

// Raised when a port cannot be opened, read or written. what() carries the
// platform's reason (for example "/dev/ttyUSB0: No such file or directory").
class SerialError : public LinkError {
 public:
  using LinkError::LinkError;
};

class SerialPort {
 public:
  // Opens the port at once; throws SerialError when it cannot be opened
  // (missing, busy, refused, not a terminal) or configured. The port is held
  // exclusively (flock, which also binds privileged processes, plus
  // TIOCEXCL; on Windows the open shares nothing) until close(): a second
  // open, in this process or another, fails. On Windows a device named
  // COM<n> is opened as \\.\COM<n>, which also reaches COM10 and above.
  // Rates without a termios name (e.g. 250000) are set through termios2 on
  // Linux; a rate <= 0 is refused. Pending input is kept and
  // the modem lines are left as the system sets them on open.
  SerialPort(std::string device, int baudrate);
  virtual ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  const std::string& port() const { return device_; }
  int baudrate() const { return baudrate_; }
  bool isOpen() const;

  // Reopens a closed port with the same device and baud rate. Throws
  // SerialError on failure. Does nothing when already open.
  void open();
  // Closes the port. Closing a closed port does nothing.
  void close();
  // Changes the line rate of an open port (or the rate the next open uses).
  void setBaudrate(int baudrate);

  // Waits up to `timeout` for at least one byte, then returns what is
  // pending, at most `max` bytes (possibly none on time-out). Throws
  // SerialError when the port fails or the other side hangs up.
  std::size_t read(std::uint8_t* buffer, std::size_t max, std::chrono::milliseconds timeout);
  std::vector<std::uint8_t> read(std::size_t max, std::chrono::milliseconds timeout);
  // Reads exactly `count` bytes unless `timeout` (for the whole call) runs
  // out first; returns what arrived.
  std::vector<std::uint8_t> readExact(std::size_t count, std::chrono::milliseconds timeout);

  // Hands all bytes to the port; blocks until done. Throws SerialError when
  // the port fails, the device hangs up, or the port takes no byte at all
  // for the stall limit (a dead device; a live UART always drains).
  void write(const std::uint8_t* data, std::size_t size);
  void write(const std::vector<std::uint8_t>& data) { write(data.data(), data.size()); }
  // How long a write may make no progress before it fails (default 5 s).
  void setWriteStallLimit(std::chrono::milliseconds limit) { writeStallLimit_ = limit; }
  // Blocks until the bytes written have left the port, but not for ever:
  // while bytes are queued it waits at most the drain limit plus the time
  // those bytes need at the line rate, then throws SerialError ("output did
  // not drain": an adapter that no longer sends). The queue empty, tcdrain
  // waits for the adapter's own buffer, which the drivers bound.
  void drain();
  // The drain limit (default 2 s).
  void setDrainLimit(std::chrono::milliseconds limit) { drainLimit_ = limit; }

  // Discard pending input / output.
  void flushInput();
  void flushOutput();

  // Modem control lines. A port that has no such lines (a pseudo-terminal
  // answers ENOTTY; Windows answers ERROR_NOT_SUPPORTED, as Wine does for a
  // port mapped onto a pseudo-terminal) ignores the call; other failures
  // throw SerialError.
  void setDtr(bool on);
  void setRts(bool on);

 protected:
  // Bytes still queued for output (TIOCOUTQ); 0 when the port cannot tell.
  // Tests override it to play an adapter that never sends.
  virtual int outputQueued() const;

 private:
  void configure();

  std::string device_;
  int baudrate_;
#ifdef _WIN32
  // Bytes received and not yet read; one overlapped read of up to `count`
  // bytes within `timeout` (see serial_port-win32.cpp).
  unsigned long inputQueued() const;
  unsigned long readWith(std::uint8_t* buffer, unsigned long count,
                         std::chrono::milliseconds timeout);

  void* handle_ = nullptr;     // the port's HANDLE; null while closed
  void* readEvent_ = nullptr;  // events for the overlapped read and write
  void* writeEvent_ = nullptr;
  std::chrono::milliseconds readTimeoutSet_{-1};  // the read time-out the port has
#else
  int fd_ = -1;
#endif
  std::chrono::milliseconds writeStallLimit_{5000};
  std::chrono::milliseconds drainLimit_{2000};
  std::mutex writeMutex_;
};

// The line rate set on an open terminal descriptor, as a number: for a
// pseudo-terminal, either end shows the rate its user set. 0 when the
// descriptor is not a terminal or the platform cannot tell the number
// (always 0 on Windows, which has no such descriptors).
int lineRate(int fd);

}  // namespace trov
