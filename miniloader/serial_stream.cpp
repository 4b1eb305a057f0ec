/*
 * Adapts one trov::SerialPort to the ByteStream interface: openPort builds the port object on the
 * first open and reopens that same object after close. The constructor and open print an open
 * failure on the console and rethrow it, tryReopen turns it into false, and read prints a port
 * error before rethrowing. read, write and flush throw when no port object exists yet.
 */
#include "miniloader/serial_stream.h"

#include <utility>

namespace miniloader {

namespace {

void reportOpenFailure(std::ostream& console, const std::string& name) {
  console << "Could not open serial port " << name << "\n" << std::flush;
}

}  // namespace

SerialStream::SerialStream(std::string port, int baudrate, std::ostream& console)
    : name_(std::move(port)), baudrate_(baudrate), console_(&console) {
  try {
    openPort();
  } catch (const trov::SerialError&) {
    reportOpenFailure(*console_, name_);
    throw;
  }
}

SerialStream::~SerialStream() = default;

trov::Bytes SerialStream::read() {
  std::uint8_t byte = 0;
  try {
    if (!port_ || !port_->isOpen()) {
      throw trov::SerialError(name_ + ": port is closed");
    }
    // A zero count means the 10 ms time-out passed with nothing received, which gives an empty
    // result rather than an error.
    if (port_->read(&byte, 1, READ_TIMEOUT) == 0) return {};
  } catch (const trov::SerialError&) {
    *console_ << "Serial port error\n" << std::flush;
    throw;
  }
  return {byte};
}

void SerialStream::write(const trov::Bytes& data) {
  if (!port_) throw trov::SerialError(name_ + ": port is closed");
  port_->write(data);
}

void SerialStream::openPort() {
  if (port_) {
    port_->open();
  } else {
    port_ = std::make_unique<trov::SerialPort>(name_, baudrate_);
  }
}

void SerialStream::open() {
  try {
    openPort();
  } catch (const trov::SerialError&) {
    reportOpenFailure(*console_, name_);
    throw;
  }
}

bool SerialStream::tryReopen() {
  try {
    openPort();
    return true;
  } catch (const trov::SerialError&) {
    return false;
  }
}

void SerialStream::close() {
  if (port_) port_->close();
}

bool SerialStream::isOpen() const { return port_ && port_->isOpen(); }

void SerialStream::flush() {
  if (!port_) throw trov::SerialError(name_ + ": port is closed");
  port_->flushInput();
  port_->flushOutput();
}

}  // namespace miniloader
