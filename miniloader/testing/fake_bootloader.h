// Test helper: an in-memory bootloader on a simulated clock, for unit tests
// of the reply waits and the image writer without a port.
//
// read() behaves like the serial stream: it returns the next reply byte if
// it is due within 10 ms (moving the clock to its due time), else lets 10 ms
// pass and returns nothing. Replies come from a Script (scripted_bootloader.h):
// a status frame after a delay, raw bytes (split, corrupted, partial frames)
// or silence. The device's receiver, like the bootloader's, never
// resynchronises inside a frame; a byte the host sends may be lost on its
// way (loseSentByte), and the host process may be stopped for a while
// (stopAt: the clock jumps). Header-only; single-threaded.
#pragma once

#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "miniloader/firmware_writer.h"
#include "miniloader/testing/scripted_bootloader.h"
#include "proto/transport/byte_stream.h"

namespace miniloader::testing {

class FakeBootloader : public trov::ByteStream {
 public:
  explicit FakeBootloader(Script script = acceptAll)
      : script_(std::move(script)),
        parser_([this](std::uint8_t n, std::uint8_t a, std::uint8_t c, const trov::Bytes& d) {
          onRequest(Message{n, a, c, d});
        }) {}

  double now = 0;  // seconds
  Clock clock() {
    return [this] { return now; };
  }
  WriterSettings settings(std::ostream& console) {
    WriterSettings s;
    s.console = &console;
    s.clock = clock();
    return s;
  }

  trov::Bytes read() override {
    if (stop_ && now >= stop_->first) {
      now += stop_->second;
      stop_.reset();
    }
    if (!queue_.empty() && queue_.front().first <= now + 0.010) {
      now = std::max(now, queue_.front().first);
      const std::uint8_t byte = queue_.front().second;
      queue_.pop_front();
      return {byte};
    }
    now += 0.010;
    return {};
  }
  void write(const trov::Bytes& data) override {
    writes.push_back(data);
    writeTimes.push_back(now);
    for (const std::uint8_t byte : data) {
      const bool lost = lostByte_ == received.size();
      received.push_back(byte);
      if (!lost) parser_.update(std::span<const std::uint8_t>(&byte, 1));
    }
  }
  // Bytes the device sends at `at` seconds, unasked.
  void sendAt(double at, const trov::Bytes& bytes) {
    for (auto b : bytes) queue_.emplace_back(at, b);
  }

  // The host process is not running from `at` (the first read at or after
  // it) for `seconds`: meanwhile replies arrive, and its clock jumps.
  void stopAt(double at, double seconds) { stop_.emplace(at, seconds); }
  // The byte at `position` (0-based, over every byte written) never
  // reaches the device's receiver.
  void loseSentByte(std::size_t position) { lostByte_ = position; }

  std::vector<Message> requests;
  std::vector<trov::Bytes> writes;  // each write() as given
  std::vector<double> writeTimes;   // and when
  trov::Bytes received;
  trov::Bytes image;  // rebuilt from the write requests

 private:
  void onRequest(const Message& request) {
    const std::size_t index = requests.size();
    requests.push_back(request);
    recordWrite(image, request);
    if (isRestart(request)) return;
    const ScriptedReply reply = script_(request, index);
    if (!reply.raw.empty()) {
      sendAt(now + reply.delay, reply.raw);
    } else if (reply.status) {
      sendAt(now + reply.delay, Parser::create(0, 1, *reply.status));
    }
  }

  Script script_;
  Parser parser_;
  std::deque<std::pair<double, std::uint8_t>> queue_;
  std::optional<std::pair<double, double>> stop_;
  std::optional<std::size_t> lostByte_;
};

}  // namespace miniloader::testing
