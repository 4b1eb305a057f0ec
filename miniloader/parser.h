// The bootloader protocol's frame builder and frame receiver (a class of its
// own, unrelated to the Trovlink frame codec trov::Parser).
//
// Frame: 0x7E, L, then a body of L + 1 bytes (number, address, command,
// data), then CRC-8/MAXIM-DOW over the body. There is no escaping: 0x7E
// inside a body is data, and the receiver never resynchronises within a
// frame.
//
// Thread rules: a Parser belongs to one thread (one upload). create() keeps
// no state; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "proto/transport/byte_stream.h"

namespace miniloader {

// One received frame. In a reply, `command` is the status (0 = success).
struct Message {
  std::uint8_t number = 0;
  std::uint8_t address = 0;
  std::uint8_t command = 0;
  trov::Bytes data;

  bool operator==(const Message&) const = default;
};

class Parser {
 public:
  using Callback = std::function<void(std::uint8_t number, std::uint8_t address,
                                      std::uint8_t command, const trov::Bytes& data)>;
  enum class State : std::uint8_t { IDLE, LEN, DATA, CRC };

  explicit Parser(Callback callback = {});

  // The complete frame for the given values. Throws std::invalid_argument
  // when `data` is longer than MAX_DATA (253) bytes.
  static trov::Bytes create(std::uint8_t number, std::uint8_t address, std::uint8_t command,
                            std::span<const std::uint8_t> data = {});

  // Feeds received bytes to the receiver. Without a callback: returns the
  // first good frame completed within them; the bytes after that frame are
  // kept and examined by the next update() (which may be given no new bytes).
  // With a callback: every good frame goes to the callback and update()
  // returns nothing. Frames whose CRC fails are dropped silently, and so are
  // good frames too short to hold a status byte (length byte 0 or 1).
  std::optional<Message> update(std::span<const std::uint8_t> bytes);

  // Installs (or, given an empty function, removes) the frame callback.
  // Named so because `register` is a reserved word.
  void registerCallback(Callback callback);

  // Back to IDLE; a partly received frame and any kept bytes are dropped.
  void reset();

  State state() const { return state_; }

 private:
  // Runs one byte through the state machine; true when it completed a good
  // frame (then in frame_).
  bool feed(std::uint8_t byte);

  Callback callback_;
  State state_ = State::IDLE;
  trov::Bytes body_;
  std::size_t fill_ = 0;
  trov::Bytes pending_;
  Message frame_;
};

}  // namespace miniloader
