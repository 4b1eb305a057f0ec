// The bootloader link's serial stream: one serial port at a fixed baud rate,
// 8N1 without flow control, read one byte at a time with a 10 ms time-out.
//
// The port is opened by the constructor and closed by the destructor; close()
// and open() cycle it (the autopilot drops off the bus while it restarts into
// its bootloader). Messages the stream prints itself ("Could not open serial
// port …", "Serial port error") go to the console given at construction.
//
// Thread rules: a SerialStream belongs to one thread (one upload or one
// flasher run); nothing in it is shared.
#pragma once

#include <chrono>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include "proto/transport/byte_stream.h"
#include "proto/transport/serial_port.h"

namespace miniloader {

class SerialStream : public trov::ByteStream {
 public:
  static constexpr std::chrono::milliseconds READ_TIMEOUT{10};

  // Opens `port` at `baudrate`. On failure prints "Could not open serial
  // port <port>" on `console` and throws trov::SerialError.
  SerialStream(std::string port, int baudrate, std::ostream& console = std::cout);
  ~SerialStream() override;
  SerialStream(const SerialStream&) = delete;
  SerialStream& operator=(const SerialStream&) = delete;

  // At most one byte: one that arrived within 10 ms, else none. When the
  // port fails (device unplugged, port closed) prints "Serial port error"
  // and throws trov::SerialError.
  trov::Bytes read() override;
  // Writes all bytes; throws trov::SerialError (nothing printed).
  void write(const trov::Bytes& data) override;

  // Reopens the port after close(). On failure prints "Could not open
  // serial port <port>" and throws trov::SerialError.
  void open();
  // Reopens without printing anything; false when the port cannot be opened.
  bool tryReopen();
  void close();
  bool isOpen() const;
  // Discards pending input and output. Throws trov::SerialError on a closed
  // port.
  void flush();

  const std::string& port() const { return name_; }
  std::ostream& console() const { return *console_; }

 private:
  void openPort();

  std::string name_;
  int baudrate_;
  std::ostream* console_;
  std::unique_ptr<trov::SerialPort> port_;
};

}  // namespace miniloader
