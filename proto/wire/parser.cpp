/*
 * Decodes frames byte by byte through a state machine and encodes them. process() walks SYNC, ID,
 * LENGTH, PAYLOAD and CHECKSUM, filling packet_ and using position_ as the index within the sync
 * pair, payload or checksum pair. It stops right after a good frame. create() and the receive path
 * share crc(), which runs over the id and length bytes and then continues over the payload.
 */
#include "proto/wire/parser.h"

namespace trov {

// Lengths are one byte, so no frame pushes more than 255 payload bytes and this reserve covers all
// of them.
Parser::Parser() { packet_.data.reserve(MAX_PAYLOAD); }

void Parser::reset() {
  state_ = State::SYNC;
  position_ = 0;
  checkA_ = 0;
  checkB_ = 0;
  // A fresh empty packet; the data keeps its capacity, so the per-byte path
  // never allocates once the first frame has been seen.
  packet_.id = 0;
  packet_.length = 0;
  packet_.data.clear();
}

std::size_t Parser::process(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t byte = data[i];
    // The reset is deferred to the next byte, so a DONE packet or an ERROR state stays visible
    // after process() returns; an empty call resets nothing.
    if (state_ == State::DONE || state_ == State::ERROR) reset();
    switch (state_) {
      case State::SYNC:
        if (position_ == 0 && byte == SYNC_1) {
          position_ = 1;
        } else if (position_ == 1 && byte == SYNC_2) {
          checkA_ = 0;
          checkB_ = 0;
          position_ = 0;
          state_ = State::ID;
        } else {
          // A byte after 0x74 that is not 0x72 is dropped, not examined as
          // a new first sync byte.
          position_ = 0;
        }
        break;
      case State::ID:
        packet_.id = byte;
        state_ = State::LENGTH;
        break;
      case State::LENGTH:
        packet_.length = byte;
        position_ = 0;
        // A zero length skips PAYLOAD, whose count check would never match 0.
        state_ = byte > 0 ? State::PAYLOAD : State::CHECKSUM;
        break;
      case State::PAYLOAD:
        packet_.data.push_back(byte);
        if (++position_ == packet_.length) {
          position_ = 0;
          state_ = State::CHECKSUM;
        }
        break;
      case State::CHECKSUM:
        if (position_ == 0) {
          checkA_ = byte;
          position_ = 1;
        } else {
          checkB_ = byte;
          const std::uint8_t header[2] = {packet_.id, packet_.length};
          // Example for id 41 and no payload: the id gives A = 0x29, B = 0x29, and the length byte
          // 0 leaves A = 0x29 and makes B = 0x52.
          const Checksum sum = crc(crc({0, 0}, header), packet_.data);
          if (sum.first == checkA_ && sum.second == checkB_) {
            counter_.received.fetch_add(1, std::memory_order_relaxed);
            state_ = State::DONE;
            return i + 1;
          }
          counter_.errors.fetch_add(1, std::memory_order_relaxed);
          // No return here: the next byte resets, and scanning resumes after the bad frame without
          // rescanning its bytes.
          state_ = State::ERROR;
        }
        break;
      case State::DONE:
      case State::ERROR:
        break;  // unreachable: reset above
    }
  }
  return size;
}

Bytes Parser::create(std::uint8_t id, std::span<const std::uint8_t> payload) {
  if (payload.size() > MAX_PAYLOAD) {
    throw ProtocolError("payload of " + std::to_string(payload.size()) +
                        " bytes does not fit one frame (at most 255)");
  }
  const auto length = static_cast<std::uint8_t>(payload.size());
  const std::uint8_t header[2] = {id, length};
  const Checksum sum = crc(crc({0, 0}, header), payload);
  Bytes frame;
  frame.reserve(payload.size() + OVERHEAD);
  frame.push_back(SYNC_1);
  frame.push_back(SYNC_2);
  frame.push_back(id);
  frame.push_back(length);
  frame.insert(frame.end(), payload.begin(), payload.end());
  frame.push_back(sum.first);
  frame.push_back(sum.second);
  return frame;
}

Parser::Checksum Parser::crc(Checksum start, std::span<const std::uint8_t> bytes) {
  std::uint8_t a = start.first;
  std::uint8_t b = start.second;
  for (std::uint8_t x : bytes) {
    a = static_cast<std::uint8_t>(a + x);
    b = static_cast<std::uint8_t>(b + a);
  }
  return {a, b};
}

}  // namespace trov
