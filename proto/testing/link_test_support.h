// Small helpers shared by the tests of the link runtime: payload builders for
// the answers a scripted device sends, a thread-safe record collector and a
// bounded wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/transport/byte_stream.h"
#include "proto/wire/message.h"
#include "proto/wire/parser.h"
#include "proto/link/stream_handler.h"
#include "proto/wire/value.h"

namespace trov::testing {

using namespace std::chrono_literals;

// PARAM as the device sends it: number, f32 value, 32 name bytes.
inline Bytes paramPayload(std::uint8_t number, float value, const std::string& name) {
  Bytes out(37, 0);
  out[0] = number;
  std::memcpy(&out[1], &value, 4);  // little-endian hosts only
  std::memcpy(&out[5], name.data(), std::min<std::size_t>(name.size(), 32));
  return out;
}

inline Bytes paramFrame(std::uint8_t number, float value, const std::string& name) {
  return Parser::create(Message::PARAM, paramPayload(number, value, name));
}

inline Bytes countFrame(std::uint8_t count) {
  return Parser::create(Message::COMPONENT_COUNT, Bytes{count});
}

inline Record reqParam(std::int64_t number) {
  Record r(Message::REQ_PARAM);
  r.set("number", number);
  return r;
}

inline Record systemCommand(std::int64_t command) {
  Record r(Message::SYSTEM_COMMAND);
  r.set("command", command);
  return r;
}

// Waits until pred() holds or the time is up; returns pred().
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 2000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Collects the records it is called with. It must outlive every handler it
// is subscribed to (declare it before them).
class Collector {
 public:
  Collector()
      : subscriber(makeSubscriber([this](const Record& r) {
          std::lock_guard lock(mutex_);
          records_.push_back(r);
          cv_.notify_all();
          return false;
        })) {}

  const Subscriber subscriber;

  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 2000ms) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::uint8_t> ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> out;
    for (const auto& r : records_) out.push_back(r.id);
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Record> records_;
};

}  // namespace trov::testing
