// The Trovlink frame codec.
//
// A frame is: 0x74 0x72, message id (u8), payload length N (u8), N payload
// bytes, checksum A, checksum B. A and B are two running 8-bit sums over the
// id, the length byte and the payload (A += x, then B += A, both mod 256).
//
// Thread rules: a Parser instance belongs to one thread (the receive thread
// of its stream handler). Its counters are atomic and may be read from any
// thread at any time. create() and crc() keep no state; any thread may call
// them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "proto/wire/bytes.h"
#include "proto/wire/errors.h"

namespace trov {

class Parser {
 public:
  static constexpr std::uint8_t SYNC_1 = 0x74;  // 't'
  static constexpr std::uint8_t SYNC_2 = 0x72;  // 'r'
  static constexpr std::size_t MAX_PAYLOAD = 255;
  static constexpr std::size_t OVERHEAD = 6;  // sync pair, id, length, A, B

  enum class State : std::uint8_t {
    SYNC = 0,
    ID = 1,
    LENGTH = 2,
    PAYLOAD = 3,
    CHECKSUM = 4,
    DONE = 5,
    ERROR = 6,
  };

  // The frame under assembly, or the last finished one while the state is
  // DONE. Valid only until the parser next resets (the next byte processed).
  struct Packet {
    Packet() = default;
    Packet(std::uint8_t packetId, Bytes payload)
        : id(packetId),
          length(static_cast<std::uint8_t>(payload.size())),
          data(std::move(payload)) {}
    std::uint8_t id = 0;
    std::uint8_t length = 0;  // the declared payload length
    Bytes data;
  };

  // Frames whose checksum matched / failed. Never cleared.
  struct Counter {
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> errors{0};
  };

  // The checksum pair (A, B); (0, 0) starts a new checksum.
  using Checksum = std::pair<std::uint8_t, std::uint8_t>;

  Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Back to SYNC with an empty packet; the counters are untouched.
  void reset();

  // Feeds received bytes. Returns how many were consumed from the front:
  // right after the byte that completes a good frame (state() is then DONE
  // and packet() holds it), otherwise all of them. An empty buffer changes
  // nothing.
  std::size_t process(const std::uint8_t* data, std::size_t size);
  std::size_t process(std::span<const std::uint8_t> data) {
    return process(data.data(), data.size());
  }

  State state() const { return state_; }
  std::size_t position() const { return position_; }
  const Packet& packet() const { return packet_; }
  const Counter& counter() const { return counter_; }

  // The bytes of one frame. Throws ProtocolError when the payload is longer
  // than 255 bytes.
  static Bytes create(std::uint8_t id, std::span<const std::uint8_t> payload);
  static Bytes create(std::uint8_t id, const Bytes& payload) {
    return create(id, std::span<const std::uint8_t>(payload));
  }

  // Runs the checksum over bytes, continuing from start.
  static Checksum crc(Checksum start, std::span<const std::uint8_t> bytes);

 private:
  State state_ = State::SYNC;
  std::size_t position_ = 0;
  std::uint8_t checkA_ = 0;
  std::uint8_t checkB_ = 0;
  Packet packet_;
  Counter counter_;
};

}  // namespace trov
