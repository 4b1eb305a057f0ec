// In-memory byte streams and a scripted device for tests of the link layers.
//
// FakeStream::makePair() gives two connected ends: what one end writes, the
// other reads. An end can go silent (its writes are lost), pass its writes
// through a filter (corrupt, drop or cut bytes), deliver reads in small
// pieces (one byte per read, as a slow serial link gives them), and make its reads fail
// (an unplugged port). FakeDevice plays the device on one end: it cuts the
// host's frames and lets a script answer them, at once or after a delay.
//
// Thread rules: FakeStream follows ByteStream (one reader; writers from any
// thread); its settings and inspectors may be used from any thread.
// FakeDevice runs its script on its own thread and its delayed answers on the
// shared timer thread; reply(), requests() and the waits may be used from any
// thread. Destroying a FakeDevice stops its thread and cancels its delayed
// answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/transport/byte_stream.h"
#include "proto/wire/parser.h"
#include "proto/link/sync.h"

namespace trov::testing {

class FakeStream : public ByteStream {
 public:
  // Transforms the bytes of one write before the peer sees them.
  using Filter = std::function<Bytes(Bytes)>;

  static std::pair<std::shared_ptr<FakeStream>, std::shared_ptr<FakeStream>> makePair();

  // Waits up to the read time-out for bytes; returns at most maxRead of
  // them, or none. Throws std::runtime_error once reads have been made to
  // fail.
  Bytes read() override;
  // Logs the bytes, filters them and hands them to the peer (unless this
  // end is silent or the peer is gone).
  void write(const Bytes& data) override;

  void setReadTimeout(std::chrono::milliseconds timeout);  // default 10 ms
  void setMaxRead(std::size_t bytes);                      // default 64
  void setSilent(bool silent);
  void setWriteFilter(Filter filter);
  // Makes every later read throw std::runtime_error(what).
  void failReads(std::string what);
  // Makes every later write throw std::runtime_error(what).
  void failWrites(std::string what);
  // Bytes appear for this end's reader as if the peer had written them.
  void inject(const Bytes& data);

  // Every write call's bytes as given (before the filter), oldest first.
  std::vector<Bytes> writes() const;
  std::size_t writeCount() const;
  std::uint64_t readCount() const;
  // Waits until at least `count` writes were made; true when they were.
  bool waitForWrites(std::size_t count, std::chrono::milliseconds timeout) const;

  // Filters for setWriteFilter.
  static Filter corruptAt(std::size_t index, std::uint8_t mask = 0xFF);
  static Filter dropAt(std::size_t index, std::size_t count = 1);

 private:
  FakeStream() = default;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<std::uint8_t> inbox_;
  std::weak_ptr<FakeStream> peer_;
  std::chrono::milliseconds readTimeout_{10};
  std::size_t maxRead_ = 64;
  bool silent_ = false;
  Filter filter_;
  std::optional<std::string> readFailure_;
  std::optional<std::string> writeFailure_;
  std::vector<Bytes> writes_;
  std::uint64_t reads_ = 0;
};

// One frame as the device received it.
struct Frame {
  std::uint8_t id = 0;
  Bytes payload;
};

class FakeDevice {
 public:
  // Called on the device thread for every good frame from the host.
  using Script = std::function<void(FakeDevice& device, const Frame& request)>;

  FakeDevice(std::shared_ptr<FakeStream> end, Script script);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // Sends one frame to the host now.
  void reply(std::uint8_t id, const Bytes& payload);
  // Sends one frame to the host after `seconds`.
  void replyAfter(double seconds, std::uint8_t id, const Bytes& payload);
  // Sends raw bytes (noise, broken frames) to the host now.
  void sendRaw(const Bytes& bytes);

  // Frames received from the host so far, oldest first.
  std::vector<Frame> requests() const;
  std::size_t requestCount() const;
  // Waits until at least `count` frames have arrived; true when they have.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Ends the device thread and cancels delayed answers. Idempotent.
  void stop();

  const std::shared_ptr<FakeStream>& stream() const { return end_; }

 private:
  void run();

  std::shared_ptr<FakeStream> end_;
  Script script_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Frame> requests_;
  std::set<TimerService::Id> timers_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace trov::testing
