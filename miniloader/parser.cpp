/*
 * Builds and receives bootloader frames. create() lays out start byte, length, body and a CRC over
 * the body. update() runs bytes one at a time through feed()'s four-state machine, then either
 * hands every good frame to the callback or returns the first one and keeps the rest in pending_
 * for the next call. state_, body_, fill_ and pending_ persist between calls, so a frame may
 * arrive split over many updates; reset() clears them but keeps the callback.
 */
#include "miniloader/parser.h"

#include <stdexcept>
#include <utility>

#include "miniloader/bootloader_protocol.h"

namespace miniloader {

Parser::Parser(Callback callback) : callback_(std::move(callback)) {}

trov::Bytes Parser::create(std::uint8_t number, std::uint8_t address, std::uint8_t command,
                           std::span<const std::uint8_t> data) {
  // The length byte holds 2 + data size, so 253 bytes of data give 255, the largest value a byte
  // can hold.
  if (data.size() > MAX_DATA) {
    throw std::invalid_argument("bootloader frame data of " + std::to_string(data.size()) +
                                " bytes exceeds " + std::to_string(MAX_DATA));
  }
  trov::Bytes frame;
  frame.reserve(data.size() + 6);
  frame.push_back(FRAME_START);
  // The body has 3 + n bytes but is sent as 2 + n; the receiver adds the one back when it sizes
  // body_.
  frame.push_back(static_cast<std::uint8_t>(2 + data.size()));
  frame.push_back(number);
  frame.push_back(address);
  frame.push_back(command);
  frame.insert(frame.end(), data.begin(), data.end());
  // The CRC skips the start and length bytes and covers only the body; for the reply body 00 01 00
  // it gives C4.
  frame.push_back(crc8(frame.data() + 2, frame.size() - 2));
  return frame;
}

bool Parser::feed(std::uint8_t byte) {
  switch (state_) {
    case State::IDLE:
      if (byte == FRAME_START) state_ = State::LEN;
      return false;
    case State::LEN:
      // A length byte of 0x7E is taken as a length, not a new start. L = 255 gives a 256-byte
      // body.
      body_.assign(static_cast<std::size_t>(byte) + 1, 0);
      fill_ = 0;
      state_ = State::DATA;
      return false;
    case State::DATA:
      body_[fill_++] = byte;
      if (fill_ == body_.size()) state_ = State::CRC;
      return false;
    case State::CRC:
      state_ = State::IDLE;
      // Returning to IDLE first means a bad frame only resumes the hunt for the next start byte.
      // Bodies under 3 bytes (L of 0 or 1) hold no command byte, so they are dropped even when
      // their CRC is good.
      if (crc8(body_.data(), body_.size()) != byte || body_.size() < 3) return false;
      frame_.number = body_[0];
      frame_.address = body_[1];
      frame_.command = body_[2];
      frame_.data.assign(body_.begin() + 3, body_.end());
      return true;
  }
  return false;
}

std::optional<Message> Parser::update(std::span<const std::uint8_t> bytes) {
  // Bytes kept from an earlier call come first.
  trov::Bytes input;
  std::span<const std::uint8_t> work = bytes;
  if (!pending_.empty()) {
    // A moved-from vector is left in a valid but unspecified state, so the clear guarantees
    // pending_ starts empty.
    input = std::move(pending_);
    pending_.clear();
    input.insert(input.end(), bytes.begin(), bytes.end());
    work = input;
  }
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (!feed(work[i])) continue;
    if (callback_) {
      // With a callback the loop goes on, so every frame in the input is delivered and nothing is
      // kept.
      callback_(frame_.number, frame_.address, frame_.command, frame_.data);
      continue;
    }
    // For two frames in one call, the first is returned and the second's bytes wait here until an
    // update({}) finds them.
    pending_.assign(work.begin() + static_cast<std::ptrdiff_t>(i) + 1, work.end());
    return frame_;
  }
  // A partly received frame stays in state_ and body_ for the next call; pending_ is empty on this
  // path.
  return std::nullopt;
}

void Parser::registerCallback(Callback callback) { callback_ = std::move(callback); }

void Parser::reset() {
  state_ = State::IDLE;
  body_.clear();
  fill_ = 0;
  pending_.clear();
}

}  // namespace miniloader
