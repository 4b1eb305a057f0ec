// One conversation with the ESP32 serial ROM loader over an open port: the
// reset into the loader, SYNC, and the commands the flasher needs, each sent
// and matched to its reply with a time-out.
//
// A reply that does not come in time is lost. Commands that may be repeated
// harmlessly (register reads, SPI_ATTACH, SPI_SET_PARAMS, the BEGIN commands,
// which erase again, and SPI_FLASH_MD5) are sent once more; CHANGE_BAUDRATE
// first finds the rate the chip is at. A data block is never sent again into
// the same stream: its lost reply reaches the caller as ReplyLost. A reply
// lost right after a lost reply ends the conversation with an Error.
//
// Thread rules: a RomLoader and its port are used by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <optional>
#include <string>

#include "espflash/espflash.h"
#include "espflash/wire.h"
#include "proto/transport/serial_port.h"

namespace espflash {

// The ROM loader answered a command with a failure status.
class RomError : public Error {
 public:
  RomError(std::uint8_t op, std::uint8_t code);
  std::uint8_t op() const { return op_; }
  std::uint8_t code() const { return code_; }

 private:
  std::uint8_t op_;
  std::uint8_t code_;
};

// The reply to a command did not come in time, and the reply before it did
// (or there was none before).
class ReplyLost : public Error {
 public:
  using Error::Error;
};

class RomLoader {
 public:
  using ms = std::chrono::milliseconds;

  // `port` must stay open for the loader's lifetime; `out` takes the
  // "Connecting..." line and its marks.
  RomLoader(trov::SerialPort& port, const Settings& settings, std::ostream& out);

  // Resets the chip into its loader (DTR/RTS) and synchronises: `attempts`
  // times two tries of up to five SYNC exchanges, "." or "_" per failed
  // exchange. Throws Error "Failed to connect to Espressif device: ...".
  void connect(int attempts);

  std::uint32_t readReg(std::uint32_t address);
  void spiAttach();
  void spiSetParams(std::uint32_t flashSize);
  // CHANGE_BAUDRATE, then the port follows; input is discarded afterwards.
  // When its reply is lost, a register read at the new rate, then at the old
  // one, tells where the chip is; at the old one the command is sent again.
  // Runs to its end even when the interrupt flag is set meanwhile.
  void changeBaudrate(int baudrate);
  // FLASH_BEGIN: erases every sector touched by [offset, offset + eraseSize).
  void flashBegin(std::uint32_t eraseSize, std::uint32_t packets, std::uint32_t blockSize,
                  std::uint32_t offset, ms timeout);
  void flashDeflBegin(std::uint32_t eraseSize, std::uint32_t packets, std::uint32_t blockSize,
                      std::uint32_t offset, ms timeout);
  // One FLASH_DEFL_DATA block; a block the ROM reports a bad checksum for is
  // sent again, up to Settings::blockAttempts sends in all. A lost reply
  // throws ReplyLost (the chip may have taken the block).
  void flashDeflData(const std::uint8_t* block, std::size_t n, std::uint32_t sequence, ms timeout);
  // The MD5 of a flash range as 32 lower-case hex digits.
  std::string flashMd5(std::uint32_t offset, std::uint32_t size);
  // Pulls EN low through RTS with GPIO0 released: the chip boots its firmware.
  void hardReset();

  // Every later wait looks at `flag` at least every 50 ms and throws
  // Interrupted once it is true; nullptr (the default) turns that off.
  void setInterrupt(const std::atomic<bool>* flag) { interrupt_ = flag; }
  // The rate the port (and, once connected, the chip) runs at.
  int baudrate() const { return port_.baudrate(); }

  // Bytes written to the port so far (SLIP framed).
  std::uint64_t bytesSent() const { return bytesSent_; }

  // max(command time-out, secondsPerMB x bytes), capped at the maximum.
  ms scaledTimeout(double secondsPerMB, std::uint64_t bytes) const;

 private:
  struct Reply {
    std::uint32_t value;  // READ_REG's register
    wire::Bytes payload;  // the data before the status bytes
  };
  // Sends one command and waits for its reply; throws ReplyLost on time-out
  // (Error when the reply before was lost too) and RomError on a failure
  // status.
  Reply command(wire::Op op, const wire::Bytes& data, std::uint32_t checksum, ms timeout);
  // command(), sent once more when its reply is lost.
  Reply repeatable(wire::Op op, const wire::Bytes& data, std::uint32_t checksum, ms timeout);
  // Port (and input) to `baudrate`, after the output has gone out.
  void followChip(int baudrate);
  // True when a READ_REG at the port's current rate is answered.
  bool answersReadReg();
  std::optional<wire::Response> awaitResponse(std::uint8_t op,
                                              std::chrono::steady_clock::time_point deadline);
  void send(const wire::Bytes& packet);
  void resetIntoLoader(ms delay);
  bool syncOnce();
  void discardInput();

  trov::SerialPort& port_;
  const Settings& settings_;
  std::ostream& out_;
  wire::SlipDecoder decoder_;
  std::deque<wire::Bytes> frames_;
  std::size_t statusBytes_ = 4;
  bool heardAnything_ = false;
  bool lastReplyLost_ = false;
  std::uint64_t bytesSent_ = 0;
  const std::atomic<bool>* interrupt_ = nullptr;
};

}  // namespace espflash
