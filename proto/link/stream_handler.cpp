/*
 * Implements StreamHandler. The constructor starts a thread running run(), which reads chunks from
 * the shared ByteStream, feeds them to the Parser and passes each completed frame to dispatch().
 * dispatch() decodes the frame and delivers it to a copy of the subscriber list. Other threads
 * write through send() and sendFiller() under sendMutex_ and read statistics under statsMutex_,
 * the same lock the receive thread uses to count bytes and ids. A thread-local pointer marks the
 * receive thread so that stop() can refuse to join from it.
 */
#include "proto/link/stream_handler.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "proto/wire/diagnostics.h"
#include "proto/wire/errors.h"
#include "proto/wire/message.h"
#include "base/strings.h"
#include "base/thread_label.h"

namespace trov {

// Each call allocates a new callable, so two subscribers made from equal callables still differ
// for subscribe() and forget(), which compare pointers.
Subscriber makeSubscriber(Callback callback) {
  return std::make_shared<const Callback>(std::move(callback));
}

StreamHandler::StreamHandler(std::shared_ptr<ByteStream> stream)
    : StreamHandler(std::move(stream), Options{}) {}

StreamHandler::StreamHandler(std::shared_ptr<ByteStream> stream, Options options)
    : stream_(std::move(stream)), options_(std::move(options)) {
  if (!stream_) throw std::invalid_argument("StreamHandler needs a stream");
  // Every id known to either table starts at zero, so getMessageStats() lists ids never seen; an
  // id in both tables shares one count for both directions.
  for (const auto& [id, decoder] : Message::inputParsers) stats_[id] = 0;
  for (const auto& [id, encoder] : Message::outputParsers) stats_[id] = 0;
  // Set before the thread starts, so that running() is already true on return and the thread's
  // final false cannot be overwritten by this store.
  running_ = true;
  // Last step: the lambda uses this, so every member must already be initialised.
  thread_ = base::start_thread([this] { run(); });
}

namespace {
// The handler whose receive thread is the current thread, if any.
thread_local const StreamHandler* receivingHandler = nullptr;
}  // namespace

// Destroying a handler from its own subscriber is a programming fault: stop()
// throws and, the destructor being noexcept, the process ends loudly.
StreamHandler::~StreamHandler() { stop(); }

StreamHandler::Clock::time_point StreamHandler::now() const {
  return options_.clock ? options_.clock() : Clock::now();
}

bool StreamHandler::isReceiveThread() const { return receivingHandler == this; }

void StreamHandler::subscribe(const Subscriber& callback) {
  if (!callback) return;
  base::Lock lock(callbacksMutex_);
  // Identity is the pointer, so a second subscribe of the same Subscriber adds nothing.
  if (std::find(callbacks_.begin(), callbacks_.end(), callback) == callbacks_.end()) {
    callbacks_.push_back(callback);
  }
}

void StreamHandler::forget(const Subscriber& callback) {
  base::Lock lock(callbacksMutex_);
  auto it = std::find(callbacks_.begin(), callbacks_.end(), callback);
  // Erasing the first match is enough, because subscribe() keeps at most one entry per pointer.
  if (it != callbacks_.end()) callbacks_.erase(it);
}

std::size_t StreamHandler::subscriberCount() const {
  base::Lock lock(callbacksMutex_);
  return callbacks_.size();
}

std::size_t StreamHandler::send(const Record& message) {
  // Lookup and encoding happen before any lock, so a refused record leaves the stream and the
  // counters untouched.
  auto encoder = Message::outputParsers.find(message.id);
  if (encoder == Message::outputParsers.end()) {
    throw ProtocolError(base::format("message %u cannot be sent", message.id));
  }
  const Bytes frame = Parser::create(message.id, encoder->second(message));
  {
    base::Lock sendLock(sendMutex_);
    stream_->write(frame);
    // Taken inside sendMutex_, so the lock order is send, then stats; if write() throws, nothing
    // is counted.
    base::Lock statsLock(statsMutex_);
    ++sent_;
    ++stats_[message.id];
    tx_ += frame.size();
  }
  if (debugEnabled) debug("TX: " + message.toString());
  return frame.size();
}

void StreamHandler::sendFiller() {
  static const Bytes filler(FILLER_SIZE, FILLER_BYTE);
  base::Lock sendLock(sendMutex_);
  stream_->write(filler);
  base::Lock statsLock(statsMutex_);
  // Adds only to the byte total; sent_ and stats_ count frames, and this is not one.
  tx_ += filler.size();
}

std::optional<StreamHandler::Clock::time_point> StreamHandler::lastReceived() const {
  const Clock::rep ticks = lastReceived_.load();
  // min() is the sentinel for "no byte yet".
  if (ticks == std::numeric_limits<Clock::rep>::min()) return std::nullopt;
  return Clock::time_point(Clock::duration(ticks));
}

void StreamHandler::stop() {
  if (receivingHandler == this) {
    throw std::logic_error("StreamHandler::stop called from its receive thread");
  }
  // Set before stopMutex_ is taken, so that a second concurrent stop() also signals; the lock
  // serialises the joins, and a later caller finds the thread not joinable.
  terminate_ = true;
  base::Lock lock(stopMutex_);
  if (thread_.joinable()) thread_.join();
}

MessageCounters StreamHandler::getMessageCounters() const {
  MessageCounters counters;
  counters.received = parser_.counter().received.load();
  counters.errors = parser_.counter().errors.load();
  base::Lock lock(statsMutex_);
  counters.sent = sent_;
  return counters;
}

std::vector<ByteRate> StreamHandler::getMessageRates() const {
  base::Lock lock(statsMutex_);
  return rates_;
}

std::map<std::uint8_t, std::uint64_t> StreamHandler::getMessageStats() const {
  base::Lock lock(statsMutex_);
  return stats_;
}

void StreamHandler::rollRates(Clock::time_point now) {
  base::Lock lock(statsMutex_);
  // Newest first at index 0; with 60 entries already, the insert makes 61 and resize drops the
  // oldest.
  rates_.insert(rates_.begin(), ByteRate{rx_, tx_});
  if (rates_.size() > RATE_HISTORY) rates_.resize(RATE_HISTORY);
  rx_ = 0;
  tx_ = 0;
  // The next interval starts at the roll, not at the previous start plus one second.
  intervalStart_ = now;
}

void StreamHandler::run() {
  receivingHandler = this;
  intervalStart_ = now();
  auto lastByte = intervalStart_;
  try {
    while (!terminate_) {
      const Bytes bytes = stream_->read();
      if (!bytes.empty()) {
        {
          base::Lock lock(statsMutex_);
          rx_ += bytes.size();
        }
        std::size_t offset = 0;
        while (offset < bytes.size()) {
          // process() reports how many bytes it took, so one chunk can complete several frames,
          // each dispatched before the rest of the chunk is parsed.
          offset += parser_.process(bytes.data() + offset, bytes.size() - offset);
          if (parser_.state() == Parser::State::DONE) {
            dispatch(parser_.packet().id, parser_.packet().data);
          }
        }
      }
      const auto t = now();
      // Only reads that bring nothing count toward quiet time, which is measured from the last
      // non-empty read.
      if (bytes.empty()) {
        giveUpBrokenFrame(t - lastByte);
      } else {
        lastByte = t;
        lastReceived_ = t.time_since_epoch().count();
      }
      // Strictly more than one second: with a start at 10.0 s, a check at 11.0 s does not roll,
      // but one at 11.2 s does.
      if (t - intervalStart_ > std::chrono::seconds(1)) rollRates(t);
    }
  } catch (const std::exception& e) {
    // The stream failed (an unplugged port): nothing more can be received.
    if (verboseEnabled) verbose(std::string("Receive thread ended: ") + e.what());
  } catch (...) {
    // A failure of any other kind ends the loop the same way; it must not
    // leave the thread (that would end the process).
    if (verboseEnabled) verbose("Receive thread ended: unknown failure");
  }
  // Reached after a stop or a read failure alike.
  running_ = false;
}

void StreamHandler::giveUpBrokenFrame(Clock::duration quiet) {
  const double limit = brokenFrameTimeout_.load();
  // A limit of 0 or less disables this. Example: with a limit of 0.5 and 0.3 s quiet, the function
  // returns.
  if (limit <= 0 || quiet < std::chrono::duration<double>(limit)) return;
  const auto state = parser_.state();
  // These states hold no partial frame, so there is nothing to give up.
  if (state == Parser::State::SYNC || state == Parser::State::DONE ||
      state == Parser::State::ERROR) {
    return;
  }
  parser_.reset();
  if (debugEnabled) debug("RX: a frame that stopped arriving was given up");
}

void StreamHandler::dispatch(std::uint8_t id, const Bytes& payload) {
  auto decoder = Message::inputParsers.find(id);
  // Unknown ids are logged but not counted in stats_.
  if (decoder == Message::inputParsers.end()) {
    if (debugEnabled) {
      debug(base::format("RX: unknown message, class %02X, length %zu", id, payload.size()));
    }
    return;
  }
  {
    base::Lock lock(statsMutex_);
    // Counted before decoding, so a payload that fails to decode still appears in the per-id
    // count.
    ++stats_[id];
  }
  Record record;
  try {
    record = decoder->second(Payload(payload.data(), payload.size()));
  } catch (const std::exception& e) {
    // A malformed payload: the message is dropped, the loop goes on.
    if (debugEnabled) {
      debug(base::format("RX: message %u dropped: %s", id, e.what()));
    }
    return;
  }
  if (debugEnabled) debug("RX: " + record.toString());

  // The copy lets subscribers run with no lock held, so they may subscribe, forget or send.
  std::vector<Subscriber> copy;
  {
    base::Lock lock(callbacksMutex_);
    copy = callbacks_;
  }
  // The callbacks run in subscription order with their results ignored; a throw is caught so the
  // later subscribers still run.
  for (const auto& callback : copy) {
    try {
      (*callback)(record);
    } catch (const std::exception& e) {
      if (debugEnabled) debug(std::string("Subscriber failed: ") + e.what());
    } catch (...) {
      if (debugEnabled) debug("Subscriber failed");
    }
  }
}

}  // namespace trov
