// Test helper: a scripted autopilot bootloader on a pseudo-terminal.
//
// The code under test opens `path()`; a thread plays the bootloader on the
// master side: it records every byte and every request frame, rebuilds the
// uploaded image from the write requests, and answers each request as the
// script says (a status, a delay, raw bytes, or silence). Header-only.
//
// Thread rules: the accessors may be called from the test thread while the
// device thread runs; they take the helper's lock.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "miniloader/bootloader_protocol.h"
#include "miniloader/parser.h"
#include "proto/testing/pty_pair.h"

namespace miniloader::testing {

struct ScriptedReply {
  std::optional<std::uint8_t> status = STATUS_OK;  // nullopt: no reply
  double delay = 0;                                // seconds before answering
  trov::Bytes raw = {};                            // sent instead of a frame when not empty
};

// Decides the reply to the index-th request (0-based).
using Script = std::function<ScriptedReply(const Message& request, std::size_t index)>;

inline ScriptedReply acceptAll(const Message&, std::size_t) { return {}; }

// True for the restart request (command 3, data 02 00 01).
inline bool isRestart(const Message& m) {
  return m.command == COMMAND_SYSTEM && m.data == trov::Bytes{0x02, 0x00, 0x01};
}
inline bool isErase(const Message& m) {
  return m.command == COMMAND_SYSTEM && m.data.size() == 6 && m.data[1] == ERASE_SUBCOMMAND_1;
}
inline bool isWrite(const Message& m) { return m.command == COMMAND_WRITE && m.data.size() >= 5; }
inline std::uint32_t writeOffset(const Message& m) {
  return static_cast<std::uint32_t>(m.data[1] | (m.data[2] << 8) | (m.data[3] << 16) |
                                    (static_cast<std::uint32_t>(m.data[4]) << 24));
}

// Copies a write request's chunk into `image` at its offset.
inline void recordWrite(trov::Bytes& image, const Message& request) {
  if (!isWrite(request) || request.data.size() <= 5) return;
  const std::size_t offset = writeOffset(request);
  const std::size_t size = request.data.size() - 5;
  if (image.size() < offset + size) image.resize(offset + size);
  std::copy(request.data.begin() + 5, request.data.end(), image.begin() + offset);
}

class ScriptedBootloader {
 public:
  explicit ScriptedBootloader(Script script = acceptAll) : script_(std::move(script)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedBootloader() { stop(); }
  ScriptedBootloader(const ScriptedBootloader&) = delete;
  ScriptedBootloader& operator=(const ScriptedBootloader&) = delete;

  const std::string& path() const { return pty_.slavePath; }
  trov::testing::PtyPair& pty() { return pty_; }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::vector<Message> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  trov::Bytes received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  trov::Bytes image() const {
    std::lock_guard lock(mutex_);
    return image_;
  }
  // Waits up to `timeout` until at least `count` requests arrived.
  bool waitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (requests().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return requests().size() >= count;
  }

 private:
  void run() {
    Parser parser([this](std::uint8_t number, std::uint8_t address, std::uint8_t command,
                         const trov::Bytes& data) {
      pending_.push_back(Message{number, address, command, data});
    });
    std::uint8_t buffer[512];
    while (!stopping_) {
      pollfd p{pty_.master, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0 || !(p.revents & POLLIN)) continue;
      const ssize_t n = ::read(pty_.master, buffer, sizeof buffer);
      if (n <= 0) continue;
      {
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), buffer, buffer + n);
      }
      parser.update(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
      for (const Message& request : pending_) answer(request);
      pending_.clear();
    }
  }

  void answer(const Message& request) {
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = requests_.size();
      requests_.push_back(request);
      recordWrite(image_, request);
    }
    if (isRestart(request)) return;  // the bootloader never answers a restart
    const ScriptedReply reply = script_(request, index);
    if (reply.delay > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(reply.delay));
    }
    if (!reply.raw.empty()) {
      pty_.writeMaster(reply.raw);
    } else if (reply.status) {
      pty_.writeMaster(Parser::create(0, 1, *reply.status));
    }
  }

  trov::testing::PtyPair pty_;
  Script script_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Message> requests_;
  std::vector<Message> pending_;
  trov::Bytes received_;
  trov::Bytes image_;
  std::thread thread_;
};

}  // namespace miniloader::testing
