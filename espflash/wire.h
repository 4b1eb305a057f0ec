// The ESP32 serial ROM loader's wire format, as the flasher sees it: SLIP
// framing, command and response packets, and the data checksum. Private to
// the flasher (tests use it directly).
//
// Everything here is pure data transformation. SlipDecoder keeps the state of
// one receive direction and must be used by one thread at a time; the free
// functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace espflash::wire {

using Bytes = std::vector<std::uint8_t>;

// SLIP bytes.
inline constexpr std::uint8_t END = 0xC0;
inline constexpr std::uint8_t ESC = 0xDB;
inline constexpr std::uint8_t ESC_END = 0xDC;
inline constexpr std::uint8_t ESC_ESC = 0xDD;

// Command opcodes the flasher uses (the ROM knows a few more).
enum class Op : std::uint8_t {
  FlashBegin = 0x02,
  FlashData = 0x03,
  FlashEnd = 0x04,
  Sync = 0x08,
  WriteReg = 0x09,
  ReadReg = 0x0A,
  SpiSetParams = 0x0B,
  SpiAttach = 0x0D,
  ChangeBaudrate = 0x0F,
  FlashDeflBegin = 0x10,
  FlashDeflData = 0x11,
  FlashDeflEnd = 0x12,
  SpiFlashMd5 = 0x13,
};

// The command's name for messages, e.g. "FLASH_DEFL_DATA".
std::string opName(std::uint8_t op);

// Little-endian 32-bit words.
void putWord(Bytes& out, std::uint32_t value);
std::uint32_t getWord(const std::uint8_t* p);

// Frames one packet: C0, the packet with C0 -> DB DC and DB -> DB DD, C0.
Bytes slipEncode(const Bytes& packet);

// Turns received bytes into packets. Bytes before the first C0 are noise and
// are dropped; every C0 closes the frame in progress (if it has bytes) and
// opens the next one, so "C0 C0" between two frames yields nothing. A frame
// with a bad escape (DB followed by anything but DC/DD) or longer than
// MAX_FRAME bytes is dropped up to the next C0.
class SlipDecoder {
 public:
  static constexpr std::size_t MAX_FRAME = 8 + 65535;

  // Feeds received bytes; appends every completed packet to `frames`.
  void feed(const std::uint8_t* data, std::size_t n, std::vector<Bytes>& frames);
  // Forgets a frame in progress and waits for the next C0.
  void reset();

 private:
  enum class State { Outside, Inside, Escape, Broken };
  State state_ = State::Outside;
  Bytes frame_;
};

// The data checksum of FLASH_DATA / FLASH_DEFL_DATA / MEM_DATA: 0xEF XOR
// every byte of the block.
std::uint8_t checksum(const std::uint8_t* data, std::size_t n);

// A command packet: 00, op, size (16 bits), checksum word, data.
Bytes commandPacket(std::uint8_t op, const Bytes& data, std::uint32_t checksum = 0);

// The data field of a FLASH_DATA / FLASH_DEFL_DATA command: block length,
// sequence number, 0, 0, then the block.
Bytes dataField(std::uint32_t sequence, const std::uint8_t* block, std::size_t n);

// The data field of SYNC: 07 07 12 20 and 32 x 55.
Bytes syncData();

// A response packet taken apart.
struct Response {
  std::uint8_t op = 0;
  std::uint32_t value = 0;  // meaningful for READ_REG only
  Bytes data;               // payload followed by the status bytes
};

// Accepts a packet whose direction is 01, which has a full header and whose
// size field equals the data bytes that follow; anything else is not a
// response (std::nullopt).
std::optional<Response> parseResponse(const Bytes& packet);

// The status bytes at the end of a response's data. `statusBytes` is 4 for
// the ESP32 ROM loader (status, error, 0, 0) and 2 for a stub.
struct Status {
  bool ok = false;
  std::uint8_t error = 0;
  Bytes payload;  // the data before the status bytes
};
std::optional<Status> splitStatus(const Response& response, std::size_t statusBytes);

// The text for a ROM loader error code, e.g. "invalid CRC (0x07)";
// unknown codes read "ROM error 0xNN".
std::string romErrorText(std::uint8_t code);

}  // namespace espflash::wire
