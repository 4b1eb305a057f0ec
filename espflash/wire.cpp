/*
 * Builds and takes apart the ROM loader's packets. Outgoing, commandPacket wraps a data field from
 * dataField, syncData or the caller together with its checksum, and slipEncode frames it.
 * Incoming, SlipDecoder::feed cuts frames out of received bytes, parseResponse splits one into op,
 * value and data, and splitStatus cuts off the trailing status bytes. Only SlipDecoder holds
 * state, and it keeps it across feed calls so a frame may arrive in any number of pieces.
 */
#include "espflash/wire.h"

#include <cstdio>

namespace espflash::wire {

// Any byte is cast to Op, so values outside the enum fall through to the generic text; for
// example, 0x07 gives "command 0x07".
std::string opName(std::uint8_t op) {
  switch (static_cast<Op>(op)) {
    case Op::FlashBegin:
      return "FLASH_BEGIN";
    case Op::FlashData:
      return "FLASH_DATA";
    case Op::FlashEnd:
      return "FLASH_END";
    case Op::Sync:
      return "SYNC";
    case Op::WriteReg:
      return "WRITE_REG";
    case Op::ReadReg:
      return "READ_REG";
    case Op::SpiSetParams:
      return "SPI_SET_PARAMS";
    case Op::SpiAttach:
      return "SPI_ATTACH";
    case Op::ChangeBaudrate:
      return "CHANGE_BAUDRATE";
    case Op::FlashDeflBegin:
      return "FLASH_DEFL_BEGIN";
    case Op::FlashDeflData:
      return "FLASH_DEFL_DATA";
    case Op::FlashDeflEnd:
      return "FLASH_DEFL_END";
    case Op::SpiFlashMd5:
      return "SPI_FLASH_MD5";
  }
  char text[24];
  std::snprintf(text, sizeof text, "command 0x%02x", op);
  return text;
}

// Low byte first: 0x40001000 becomes 00 10 00 40.
void putWord(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Needs four readable bytes at p.
std::uint32_t getWord(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

Bytes slipEncode(const Bytes& packet) {
  Bytes out;
  out.reserve(packet.size() + packet.size() / 64 + 8);
  // Every frame, even an empty one, opens and closes with END.
  out.push_back(END);
  for (std::uint8_t b : packet) {
    if (b == END) {
      out.push_back(ESC);
      out.push_back(ESC_END);
    } else if (b == ESC) {
      out.push_back(ESC);
      out.push_back(ESC_ESC);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(END);
  return out;
}

void SlipDecoder::reset() {
  state_ = State::Outside;
  frame_.clear();
}

void SlipDecoder::feed(const std::uint8_t* data, std::size_t n, std::vector<Bytes>& frames) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = data[i];
    if (b == END) {
      // Only a non-empty frame still Inside is delivered; a frame cut during Escape or marked
      // Broken is dropped here.
      if (state_ == State::Inside && !frame_.empty()) frames.push_back(std::move(frame_));
      // Needed because a moved-from vector is not guaranteed to be empty.
      frame_.clear();
      state_ = State::Inside;
      continue;
    }
    switch (state_) {
      case State::Outside:
      case State::Broken:
        break;  // noise, or the rest of a dropped frame
      case State::Inside:
        if (b == ESC) {
          state_ = State::Escape;
        } else {
          frame_.push_back(b);
        }
        break;
      case State::Escape:
        if (b == ESC_END) {
          frame_.push_back(END);
          state_ = State::Inside;
        } else if (b == ESC_ESC) {
          frame_.push_back(ESC);
          state_ = State::Inside;
        } else {
          frame_.clear();
          state_ = State::Broken;
        }
        break;
    }
    // Checked after every byte, so a frame never exceeds MAX_FRAME (8 header bytes plus the
    // largest 16-bit size) however long END is missing.
    if (frame_.size() > MAX_FRAME) {
      frame_.clear();
      state_ = State::Broken;
    }
  }
}

std::uint8_t checksum(const std::uint8_t* data, std::size_t n) {
  // An empty block gives 0xEF, and byte values that occur an even number of times cancel out.
  std::uint8_t sum = 0xEF;
  for (std::size_t i = 0; i < n; ++i) sum ^= data[i];
  return sum;
}

Bytes commandPacket(std::uint8_t op, const Bytes& data, std::uint32_t checksum) {
  Bytes packet;
  packet.reserve(8 + data.size());
  packet.push_back(0x00);
  packet.push_back(op);
  packet.push_back(static_cast<std::uint8_t>(data.size()));
  packet.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  // The checksum's low byte lands at packet[4].
  putWord(packet, checksum);
  packet.insert(packet.end(), data.begin(), data.end());
  return packet;
}

Bytes dataField(std::uint32_t sequence, const std::uint8_t* block, std::size_t n) {
  Bytes field;
  field.reserve(16 + n);
  putWord(field, static_cast<std::uint32_t>(n));
  putWord(field, sequence);
  putWord(field, 0);
  putWord(field, 0);
  field.insert(field.end(), block, block + n);
  return field;
}

Bytes syncData() {
  Bytes data{0x07, 0x07, 0x12, 0x20};
  data.insert(data.end(), 32, 0x55);
  return data;
}

std::optional<Response> parseResponse(const Bytes& packet) {
  // The length check runs first so packet.size() - 8 cannot wrap; 12 bytes with size 4 pass, while
  // size 3 or 5 fails.
  if (packet.size() < 8 || packet[0] != 0x01) return std::nullopt;
  const std::size_t size = packet[2] | static_cast<std::size_t>(packet[3]) << 8;
  if (packet.size() - 8 != size) return std::nullopt;
  Response r;
  r.op = packet[1];
  r.value = getWord(&packet[4]);
  r.data.assign(packet.begin() + 8, packet.end());
  return r;
}

std::optional<Status> splitStatus(const Response& response, std::size_t statusBytes) {
  // Status and error need at least two bytes, and the bytes after them are not checked. With 4,
  // data AA BB 01 07 00 00 gives ok false, error 0x07 and payload AA BB.
  if (statusBytes < 2 || response.data.size() < statusBytes) return std::nullopt;
  const std::size_t at = response.data.size() - statusBytes;
  Status s;
  s.ok = response.data[at] == 0;
  s.error = response.data[at + 1];
  s.payload.assign(response.data.begin(), response.data.begin() + static_cast<std::ptrdiff_t>(at));
  return s;
}

std::string romErrorText(std::uint8_t code) {
  const char* what = nullptr;
  switch (code) {
    case 0x05:
      what = "invalid message";
      break;
    case 0x06:
      what = "failed to act on the message";
      break;
    case 0x07:
      what = "invalid CRC";
      break;
    case 0x08:
      what = "flash write error";
      break;
    case 0x09:
      what = "flash read error";
      break;
    case 0x0A:
      what = "flash read length error";
      break;
    case 0x0B:
      what = "deflate error";
      break;
    default:
      break;
  }
  char text[64];
  if (what) {
    std::snprintf(text, sizeof text, "%s (0x%02x)", what, code);
  } else {
    std::snprintf(text, sizeof text, "ROM error 0x%02x", code);
  }
  return text;
}

}  // namespace espflash::wire
