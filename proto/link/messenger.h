// The request engine of one Trovlink link.
//
// Trovlink answers carry no request number, so a request is paired with its
// answer by a match predicate run on every incoming record. invoke() sends a
// record and blocks until a record satisfies the predicate, trying again
// after each time-out; invokeAsync() queues the request for the Messenger's
// request thread, which works the queue off one request at a time (file
// transfers go through the same queue). The Messenger owns the link's stream
// handler and the device's Hub, so one Messenger stands for one device.
//
// Time-outs are floating-point seconds. defaultRetryCount, defaultTimeout and
// defaultWriteMult are read at the moment of use.
//
// Thread rules:
//  - invoke, invokeAsync, send, subscribe, forget, getProgress,
//    resetProgress, latency and the defaults may be used from any thread.
//  - Predicates, answer handlers and completion callbacks run on the receive
//    thread; they must be short and must never wait for another answer there
//    (a blocking invoke from a predicate can never be answered).
//  - Queued requests run on the request thread, one at a time, with no lock
//    of the Messenger held. A failure that escapes a request's handle() is
//    written on the verbose channel and the thread goes on with the queue.
//  - stop() (and the destructor) must be called from a thread that is
//    neither the receive thread nor the request thread; it throws
//    std::logic_error there instead of waiting for itself.
//  - Stopping wakes every wait in progress (invoke attempts on any thread and
//    waits made through waitForCompletion): they end at once with no answer,
//    and no further attempt is made. Requests still queued are dropped.
//  - The receive and request threads have the label of the thread that made
//    the Messenger (base/thread_label.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "proto/transport/byte_stream.h"
#include "proto/link/stream_handler.h"
#include "proto/link/sync.h"
#include "proto/wire/value.h"

namespace trov {

// The device model's view of the device (hub.h). The Messenger needs of it:
//   Hub(Messenger& messenger, std::optional<std::filesystem::path> cache);
//   void connect();
//   operator[](item)   (component lookup, used by Messenger::operator[])
class Hub;
class Messenger;

// A match predicate: true when the record is the awaited answer.
using Predicate = std::function<bool(const Record&)>;

// listen(): false when the record's id is not `id` (not one of `ids`);
// otherwise the handler's result for the record, or true without a handler.
bool listen(std::uint8_t id, const Record& record, const Predicate& handler = {});
bool listen(const std::vector<std::uint8_t>& ids, const Record& record,
            const Predicate& handler = {});

// (fraction done, completed, total).
struct Progress {
  double fraction = 1.0;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  bool operator==(const Progress&) const = default;
};

// The wait state of one attempt: `sem` is released once per matching record
// (and by a stopping Messenger); `response` is the last matching record.
// Shared by the attempt and its subscriber, since the subscriber may be
// called once more after it has been forgotten.
class CommandState {
 public:
  Semaphore sem;

  // Stores the record as the response and releases `sem` once.
  void complete(const Record& record);
  std::optional<Record> response() const;

 private:
  mutable base::Mutex mutex_;
  std::optional<Record> response_ GUARDED_BY(mutex_);
};

// Anything the request thread can run. handle() is called once, on the
// request thread.
class Request {
 public:
  virtual ~Request() = default;
  virtual void handle() = 0;
  // The request's own progress, for requests that keep one (file
  // transfers); absent otherwise.
  virtual std::optional<Progress> getProgress() const { return std::nullopt; }
};

// A record to send and, optionally, a predicate that recognises its answer.
class GenericRequest : public Request {
 public:
  GenericRequest(Messenger& messenger, Record packet, Predicate callback, int retries,
                 double timeout);

  // Without a predicate: sends the record once. With one: up to `retries`
  // attempts of `timeout` seconds, stopping at the first answer. The answer
  // goes nowhere: the predicate's handler has already acted on it.
  void handle() override;

  // One attempt: subscribe a proxy of the predicate, send the record, wait
  // for a matching record or the time-out. A COMMAND_QUEUED answer (a record
  // whose `result` is 16) makes the attempt wait on, for the rest of the
  // time-out, for a final answer. Returns the last matching record, or none.
  // An answered attempt adds its round-trip time to the latency history.
  static std::optional<Record> genericHandler(Messenger& messenger, const Record& packet,
                                              const Predicate& callback, double timeout);

  Messenger& messenger;
  const Record packet;
  const Predicate callback;
  const int retries;
  const double timeout;
};

class Messenger {
 public:
  static constexpr int DEFAULT_RETRY_COUNT = 4;
  static constexpr double DEFAULT_TIMEOUT = 0.25;
  static constexpr int DEFAULT_WRITE_MULT = 16;
  // Length of the latency history.
  static constexpr std::size_t LATENCY_HISTORY = 100;
  // Longest idle wait of the request thread.
  static constexpr double QUEUE_POLL = 0.1;

  // Tag for the constructor that makes no Hub (tests of the runtime alone,
  // and tools that need the bare request engine).
  struct WithoutHub {};
  static constexpr WithoutHub withoutHub{};

  // Starts the stream handler on the stream (its receive thread), makes the
  // Hub (Hub(Messenger&, optional cache directory); it may create the cache
  // directory and sends nothing), then starts the request thread. When the
  // Hub cannot be made, the receive thread is stopped again and the Hub's
  // error reaches the caller.
  explicit Messenger(std::shared_ptr<ByteStream> stream,
                     std::optional<std::filesystem::path> cache = std::nullopt);
  // The same without a Hub: `hub` stays null and connect() throws.
  Messenger(std::shared_ptr<ByteStream> stream, WithoutHub, StreamHandler::Options options = {});
  // Stops both threads (see stop()).
  virtual ~Messenger();
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // Discovers the device: the Hub's connect.
  void connect();
  // The Hub's lookup of a component by address or name.
  template <class Item>
  auto operator[](const Item& item) {
    return (*hub)[item];
  }

  // Adds a subscriber to the stream handler unless it is already there.
  void subscribe(const Subscriber& callback);
  // Removes the subscriber if it is there.
  void forget(const Subscriber& callback);
  // Subscribes `callback` when given, then sends the record.
  void send(const Record& message, const Subscriber& callback = nullptr);

  // Blocking request. Without a predicate: sends the record once and
  // returns none without waiting. Otherwise up to `retries` attempts
  // (default defaultRetryCount; 0 sends nothing) of `timeout` seconds each
  // (default defaultTimeout); returns the first answer, or none. After the
  // first attempt goes unanswered, the stream handler's filler goes out once
  // before the next (a frame the device was left waiting in by lost bytes
  // would swallow it). Errors of
  // send() (a record that cannot be sent) reach the caller. A call with a
  // predicate from the receive thread (a predicate or completion callback)
  // could never be answered: it throws std::logic_error and sends nothing.
  std::optional<Record> invoke(const Record& packet, const Predicate& callback = {},
                               std::optional<int> retries = std::nullopt,
                               std::optional<double> timeout = std::nullopt);

  // Queues a GenericRequest (the defaults are taken now) and returns at once.
  void invokeAsync(const Record& packet, const Predicate& callback = {},
                   std::optional<int> retries = std::nullopt,
                   std::optional<double> timeout = std::nullopt);
  // Queues a ready request object. A null request throws
  // std::invalid_argument and queues nothing.
  void invokeAsync(std::shared_ptr<Request> request);

  // Progress of what the request thread is doing: (1.0, 0, 0) when idle; for
  // a GenericRequest in hand, the share of requests queued since the last
  // resetProgress that have left the queue (the one in hand counts as
  // completed); for a request with its own progress, that.
  Progress getProgress() const;
  // Starts a new progress count with the requests now waiting.
  void resetProgress();
  // Requests waiting in the queue (not counting the one in hand).
  std::size_t queueLength() const;

  // Round-trip times in seconds of answered attempts, newest first, at most
  // LATENCY_HISTORY.
  std::vector<double> latency() const;
  // Puts a round-trip time at the front of the history and cuts it.
  void addLatency(double seconds);

  // Acquires `sem` unless `timeout` seconds pass first or the Messenger
  // stops. True when a unit was taken and the Messenger is not stopping;
  // false on time-out or stop (a unit that stop() put in to wake the wait
  // may then have been taken). The wait made by every attempt, offered to
  // the device model's own waits (file transfers) so that stop() ends them
  // too.
  bool waitForCompletion(Semaphore& sem, double timeout);
  // True once stop() has begun.
  bool stopping() const { return terminate_.load(); }

  // Stops the stream handler (its receive thread is joined), wakes every
  // wait in progress, then waits for the request thread to finish the
  // request in hand; queued requests are dropped. A second call returns at
  // once.
  void stop();

  // The static core of an attempt's subscriber: runs the predicate on the
  // record and, when it accepts it, completes the state. Returns the
  // predicate's verdict.
  static bool messageCallback(const std::shared_ptr<CommandState>& state, const Predicate& callback,
                              const Record& record);

  std::atomic<int> defaultRetryCount{DEFAULT_RETRY_COUNT};
  std::atomic<double> defaultTimeout{DEFAULT_TIMEOUT};
  std::atomic<int> defaultWriteMult{DEFAULT_WRITE_MULT};

  // The link's stream handler. Shared so that whatever may outlive the
  // Messenger (a component) can hold it weakly and forget its subscriber
  // safely.
  std::shared_ptr<StreamHandler> handler;
  // The device (null for a Messenger made withoutHub). Declared after
  // `handler`, so it is destroyed first and its components can still forget
  // their subscribers.
  // Shared so that the link layer can drop it without Hub's definition; the
  // Messenger is its only owner.
  std::shared_ptr<Hub> hub;

 private:
  void startRequestThread();
  void run();

  std::atomic<bool> terminate_{false};

  mutable base::Mutex requestMutex_;
  base::CondVar requestSem_;
  std::deque<std::shared_ptr<Request>> requests_ GUARDED_BY(requestMutex_);
  std::uint64_t requestCount_ GUARDED_BY(requestMutex_) = 0;

  mutable base::Mutex currentMutex_;
  std::shared_ptr<Request> currentRequest_ GUARDED_BY(currentMutex_);

  mutable base::Mutex latencyMutex_;
  std::deque<double> latency_ GUARDED_BY(latencyMutex_);

  base::Mutex waitsMutex_;
  std::multiset<Semaphore*> waits_ GUARDED_BY(waitsMutex_);

  base::Mutex stopMutex_;
  bool stopped_ GUARDED_BY(stopMutex_) = false;
  std::thread thread_;
};

}  // namespace trov
