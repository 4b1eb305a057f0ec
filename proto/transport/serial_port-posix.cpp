// POSIX serial ports: termios for the line settings, poll for time-outs,
// flock plus TIOCEXCL for the exclusive hold.
//
// The descriptor is non-blocking with VMIN = 1, VTIME = 0: a read with nothing
// pending fails with EAGAIN, so a read that returns 0 bytes can only mean the
// device went away (a hung-up terminal reads as end of file).
#include "proto/transport/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#if defined(__linux__) && defined(TCGETS2) &&                                                \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
     defined(__riscv))
#define TROV_HAVE_TERMIOS2 1
// The kernel's termios2 (its own NCCS of 19 on these architectures); glibc's
// <termios.h> and the kernel's <asm/termbits.h> cannot be included together,
// and the TCGETS2 / TCSETS2 request numbers name this struct.
struct termios2 {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
#endif

namespace trov {

namespace {

using Clock = std::chrono::steady_clock;

std::string reason(const std::string& device, int err) {
  return device + ": " + std::strerror(err);
}

// The standard rates termios names. Others go through termios2 where the
// platform has it.
speed_t standardSpeed(int rate) {
  switch (rate) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
#ifdef B460800
    case 460800:
      return B460800;
#endif
#ifdef B500000
    case 500000:
      return B500000;
#endif
#ifdef B576000
    case 576000:
      return B576000;
#endif
#ifdef B921600
    case 921600:
      return B921600;
#endif
#ifdef B1000000
    case 1000000:
      return B1000000;
#endif
#ifdef B1152000
    case 1152000:
      return B1152000;
#endif
#ifdef B1500000
    case 1500000:
      return B1500000;
#endif
#ifdef B2000000
    case 2000000:
      return B2000000;
#endif
#ifdef B2500000
    case 2500000:
      return B2500000;
#endif
#ifdef B3000000
    case 3000000:
      return B3000000;
#endif
#ifdef B3500000
    case 3500000:
      return B3500000;
#endif
#ifdef B4000000
    case 4000000:
      return B4000000;
#endif
    default:
      return B0;
  }
}

#ifdef TROV_HAVE_TERMIOS2
// Sets an arbitrary rate on an already configured descriptor.
bool setCustomRate(int fd, int rate) {
  constexpr tcflag_t BOTHER = 0010000;
  constexpr int INPUT_SHIFT = 16;  // the kernel's IBSHIFT
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return false;
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << INPUT_SHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << INPUT_SHIFT);
  tio.c_ispeed = static_cast<speed_t>(rate);
  tio.c_ospeed = static_cast<speed_t>(rate);
  return ::ioctl(fd, TCSETS2, &tio) == 0;
}
#endif

}  // namespace

bool SerialPort::isOpen() const { return fd_ >= 0; }

void SerialPort::open() {
  if (fd_ >= 0) return;
  if (baudrate_ <= 0) {
    throw SerialError(device_ + ": invalid baud rate " + std::to_string(baudrate_));
  }
  int fd = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw SerialError(reason(device_, errno));
  // flock holds against every other opener, root included (TIOCEXCL does
  // not stop a privileged process).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      throw SerialError(device_ + ": port is busy (held by another program)");
    }
    throw SerialError(reason(device_, err));
  }
  fd_ = fd;
  try {
    configure();
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
  ::ioctl(fd_, TIOCEXCL);  // best effort: not every device supports it
}

void SerialPort::close() {
  if (fd_ < 0) return;
  ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
  fd_ = -1;
}

void SerialPort::configure() {
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) {
    int err = errno;
    if (err == ENOTTY || err == EINVAL) {
      throw SerialError(device_ + ": not a serial port");
    }
    throw SerialError(reason(device_, err));
  }
  ::cfmakeraw(&tio);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
  tio.c_iflag |= IGNBRK;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;

  speed_t speed = standardSpeed(baudrate_);
  bool custom = speed == B0;
  if (custom) speed = B38400;  // placeholder until the custom rate is set
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
#ifndef TROV_HAVE_TERMIOS2
  if (custom) {
    throw SerialError(device_ + ": unsupported baud rate " + std::to_string(baudrate_));
  }
#endif
  if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
    throw SerialError(reason(device_, errno));
  }
#ifdef TROV_HAVE_TERMIOS2
  if (custom && !setCustomRate(fd_, baudrate_)) {
    throw SerialError(device_ + ": unsupported baud rate " + std::to_string(baudrate_));
  }
#endif
}

std::size_t SerialPort::read(std::uint8_t* buffer, std::size_t max,
                             std::chrono::milliseconds timeout) {
  if (fd_ < 0) throw SerialError(device_ + ": port is closed");
  if (max == 0) return 0;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw SerialError(reason(device_, errno));
    }
    if (r == 0) return 0;  // time-out
    if (p.revents & POLLNVAL) throw SerialError(device_ + ": port is closed");
    // POLLHUP / POLLERR alone: the device is gone. With POLLIN the read
    // below tells (data, or end of file / EIO).
    if (!(p.revents & POLLIN)) {
      throw SerialError(device_ + ": device disconnected");
    }
    ssize_t n = ::read(fd_, buffer, max);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) throw SerialError(device_ + ": device disconnected");
    if (errno == EAGAIN || errno == EINTR) {
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    throw SerialError(reason(device_, errno));
  }
}

void SerialPort::write(const std::uint8_t* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (fd_ < 0) throw SerialError(device_ + ": port is closed");
  auto lastProgress = Clock::now();
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      lastProgress = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) throw SerialError(reason(device_, errno));
    // The output buffer is full: wait until it takes more. A write that
    // makes no progress at all for the stall limit fails instead of hanging.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        lastProgress + writeStallLimit_ - Clock::now());
    if (left.count() <= 0) {
      throw SerialError(device_ + ": write stalled");
    }
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) throw SerialError(reason(device_, errno));
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLOUT)) {
      throw SerialError(device_ + ": device disconnected");
    }
  }
}

int SerialPort::outputQueued() const {
  int queued = 0;
  if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

void SerialPort::drain() {
  if (fd_ < 0) throw SerialError(device_ + ": port is closed");
  int queued = outputQueued();
  // Ten bit times per byte, 8N1.
  const auto lineTime = std::chrono::milliseconds(
      queued > 0 ? static_cast<long long>(queued) * 10 * 1000 / baudrate_ + 1 : 0);
  const auto limit = drainLimit_ + lineTime;
  const auto deadline = Clock::now() + limit;
  const auto notDrained = [&] {
    return SerialError(device_ + ": output did not drain within " + std::to_string(limit.count()) +
                       " ms (the adapter is not sending)");
  };
  while (queued > 0) {
    if (Clock::now() >= deadline) throw notDrained();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    queued = outputQueued();
  }
  while (::tcdrain(fd_) != 0) {
    if (errno != EINTR) throw SerialError(reason(device_, errno));
    if (Clock::now() >= deadline) throw notDrained();
  }
}

void SerialPort::flushInput() {
  if (fd_ < 0) throw SerialError(device_ + ": port is closed");
  if (::tcflush(fd_, TCIFLUSH) != 0) throw SerialError(reason(device_, errno));
}

void SerialPort::flushOutput() {
  if (fd_ < 0) throw SerialError(device_ + ": port is closed");
  if (::tcflush(fd_, TCOFLUSH) != 0) throw SerialError(reason(device_, errno));
}

namespace {

void setModemLine(int fd, const std::string& device, int line, bool on) {
  if (fd < 0) throw SerialError(device + ": port is closed");
  int bits = line;
  if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return;
  // Pseudo-terminals and some adapters have no modem lines.
  if (errno == ENOTTY || errno == EINVAL) return;
  throw SerialError(reason(device, errno));
}

}  // namespace

void SerialPort::setDtr(bool on) { setModemLine(fd_, device_, TIOCM_DTR, on); }

void SerialPort::setRts(bool on) { setModemLine(fd_, device_, TIOCM_RTS, on); }

int lineRate(int fd) {
#ifdef TROV_HAVE_TERMIOS2
  termios2 tio{};
  if (fd >= 0 && ::ioctl(fd, TCGETS2, &tio) == 0) return static_cast<int>(tio.c_ospeed);
#else
  (void)fd;
#endif
  return 0;
}

}  // namespace trov
