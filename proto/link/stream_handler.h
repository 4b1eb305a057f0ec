// The stream handler: the only place where Trovlink bytes are read and
// written on one link.
//
// Its receive thread (started by the constructor) reads the byte stream,
// cuts frames with a Parser, decodes every frame whose id is in
// Message::inputParsers and hands the record to every subscriber in
// subscription order. send() encodes, frames and writes one record. Beside
// that it keeps the link statistics: frame counters, a count per message id
// and a byte-rate history (one pair per second, newest first, at most 60).
//
// Subscribers. A subscriber is a shared callable; two subscriptions are the
// same when they hold the same Subscriber pointer (the same callable
// object), so subscribing one twice keeps one entry and forget() removes it
// by pointer. A subscriber's result is ignored here. A subscriber that throws
// ends only its own handling of that record.
//
// Thread rules:
//  - The receive thread runs every subscriber, with no lock of the handler
//    held: a subscriber may subscribe, forget, send and take other locks.
//  - Dispatch calls the subscribers from a copy of the list taken under the
//    subscriber lock: one added during a dispatch first sees the next record;
//    one forgotten during a dispatch may still be called once with the
//    current record, so whatever it refers to must stay valid for such a late
//    call (hold it by shared ownership).
//  - send() may be called from any thread; writers are serialised by the
//    send lock, so frames never interleave.
//  - The statistics are read under the statistics lock; the copies returned
//    belong to the caller.
//  - stop() must not be called from the receive thread (a subscriber); it
//    throws std::logic_error there instead of waiting for itself.
//  - The receive thread has the label of the thread that made the handler
//    (base/thread_label.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "proto/transport/byte_stream.h"
#include "proto/wire/parser.h"
#include "proto/wire/value.h"

namespace trov {

// A subscriber's callable; returns whether the record was the awaited answer
// (only the Messenger's attempts care).
using Callback = std::function<bool(const Record&)>;
// A subscriber: its identity is the pointer.
using Subscriber = std::shared_ptr<const Callback>;

// Wraps a callable into a new subscriber (a new identity each call).
Subscriber makeSubscriber(Callback callback);

// (bytes received, bytes sent) in one rate interval of about one second.
struct ByteRate {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  bool operator==(const ByteRate&) const = default;
};

// (frames received with a good checksum, frames sent, frames with a bad
// checksum).
struct MessageCounters {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::uint64_t errors = 0;
  bool operator==(const MessageCounters&) const = default;
};

class StreamHandler {
 public:
  using Clock = std::chrono::steady_clock;
  // Length of the byte-rate history.
  static constexpr std::size_t RATE_HISTORY = 60;

  struct Options {
    // Source of the time for the rate intervals; the steady clock when
    // empty. Tests inject a clock they move themselves.
    std::function<Clock::time_point()> clock;
  };

  // Takes an opened stream and starts the receive thread. The handler shares
  // the stream; it never closes it (its owner does, after stop()).
  explicit StreamHandler(std::shared_ptr<ByteStream> stream);
  StreamHandler(std::shared_ptr<ByteStream> stream, Options options);
  // Stops the receive thread (see stop()).
  ~StreamHandler();
  StreamHandler(const StreamHandler&) = delete;
  StreamHandler& operator=(const StreamHandler&) = delete;

  // Encodes, frames and writes one record, then counts it. Throws
  // ProtocolError (nothing written, nothing counted) when the id is not in
  // Message::outputParsers, the encoder refuses the record or the payload is
  // over 255 bytes; a failing write reaches the caller as the stream's error.
  // Returns the bytes written (the whole frame).
  std::size_t send(const Record& message);

  // Bytes enough to finish the longest frame a peer's parser can be left
  // waiting in (id, length, the largest payload, the checksum pair).
  static constexpr std::size_t FILLER_SIZE = 2 + Parser::MAX_PAYLOAD + 2;
  // Writes FILLER_SIZE bytes of FILLER_BYTE between frames. A peer whose
  // frame parser was left in mid-frame by lost bytes takes them in, fails
  // that frame's checksum and is looking for a frame start again, so the
  // next frame reaches it whole instead of completing the broken one; a
  // parser between frames drops them. 0xFF starts no sync pair, and a frame
  // made of nothing else after a sync pair fails its checksum (zeros would
  // make a valid empty frame of id 0). Counted in the bytes sent, not as a
  // frame.
  static constexpr std::uint8_t FILLER_BYTE = 0xFF;
  void sendFiller();

  // A frame whose next byte has not come for this long is given up (the
  // parser looks for a frame start again), so that a frame cut short by
  // lost bytes does not take in the next frame that arrives. Seconds; 0
  // (the default) waits for as long as it takes. Checked after every read,
  // so the receive thread gives up a frame within one read time-out after
  // the limit. May be called from any thread.
  void setBrokenFrameTimeout(double seconds) { brokenFrameTimeout_ = seconds; }
  double brokenFrameTimeout() const { return brokenFrameTimeout_; }

  // Appends the subscriber unless it is already there; a null subscriber is
  // ignored.
  void subscribe(const Subscriber& callback);
  // Removes the subscriber if it is there.
  void forget(const Subscriber& callback);
  // Number of subscribers now.
  std::size_t subscriberCount() const;

  // Sets the stop flag and waits until the receive thread has ended (within
  // about one read time-out of the stream, plus the subscribers of the
  // record in hand). A second call returns at once.
  void stop();
  // True while the receive thread runs (false after stop() or after a read
  // failed).
  bool running() const { return running_.load(); }
  // True when called from this handler's receive thread (a subscriber).
  bool isReceiveThread() const;

  MessageCounters getMessageCounters() const;
  // Copy of the byte-rate history, newest first.
  std::vector<ByteRate> getMessageRates() const;
  // Copy of the per-id message counts (both directions together).
  std::map<std::uint8_t, std::uint64_t> getMessageStats() const;

  // When the receive thread last read a byte (the handler's clock); none
  // before the first. May be called from any thread.
  std::optional<Clock::time_point> lastReceived() const;

  // The stream (shared with the owner).
  const std::shared_ptr<ByteStream>& stream() const { return stream_; }

 private:
  void run();
  void dispatch(std::uint8_t id, const Bytes& payload);
  void rollRates(Clock::time_point now);
  Clock::time_point now() const;

  std::shared_ptr<ByteStream> stream_;
  Options options_;
  // After a read that brought nothing, `quiet` after the last byte: resets
  // the parser when it waits in mid-frame and `quiet` is over
  // brokenFrameTimeout_.
  void giveUpBrokenFrame(Clock::duration quiet);
  Parser parser_;  // receive thread only (its counters are atomic)
  std::atomic<double> brokenFrameTimeout_{0};

  mutable base::Mutex callbacksMutex_;
  std::vector<Subscriber> callbacks_ GUARDED_BY(callbacksMutex_);

  base::Mutex sendMutex_;  // held while a frame is written
  // Written under sendMutex_ and statsMutex_, read under statsMutex_.
  std::uint64_t sent_ GUARDED_BY(statsMutex_) = 0;

  mutable base::Mutex statsMutex_;
  std::map<std::uint8_t, std::uint64_t> stats_ GUARDED_BY(statsMutex_);
  std::vector<ByteRate> rates_ GUARDED_BY(statsMutex_);
  std::uint64_t rx_ GUARDED_BY(statsMutex_) = 0;
  std::uint64_t tx_ GUARDED_BY(statsMutex_) = 0;
  Clock::time_point intervalStart_;  // receive thread only

  // lastReceived() as ticks of Clock since its epoch; min() before any byte.
  std::atomic<Clock::rep> lastReceived_{std::numeric_limits<Clock::rep>::min()};

  std::atomic<bool> terminate_{false};
  std::atomic<bool> running_{false};
  base::Mutex stopMutex_;
  std::thread thread_;  // joined under stopMutex_
};

}  // namespace trov
