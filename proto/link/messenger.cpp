#include "proto/link/messenger.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <variant>

#include "proto/wire/diagnostics.h"
#include "proto/wire/result.h"
#include "base/strings.h"
#include "base/thread_label.h"

namespace trov {

namespace {

// The Messenger whose request thread is the current thread, if any.
thread_local const Messenger* servingMessenger = nullptr;

bool isQueuedAnswer(const Record& record) {
  const FieldValue* result = record.find("result");
  const auto* code = result ? std::get_if<std::int64_t>(result) : nullptr;
  return code && *code == Result::COMMAND_QUEUED;
}

}  // namespace

bool listen(std::uint8_t id, const Record& record, const Predicate& handler) {
  if (record.id != id) return false;
  return handler ? handler(record) : true;
}

bool listen(const std::vector<std::uint8_t>& ids, const Record& record, const Predicate& handler) {
  if (std::find(ids.begin(), ids.end(), record.id) == ids.end()) return false;
  return handler ? handler(record) : true;
}

// ---- CommandState ----

void CommandState::complete(const Record& record) {
  {
    base::Lock lock(mutex_);
    response_ = record;
  }
  sem.release();
}

std::optional<Record> CommandState::response() const {
  base::Lock lock(mutex_);
  return response_;
}

// ---- GenericRequest ----

GenericRequest::GenericRequest(Messenger& owner, Record record, Predicate predicate, int attempts,
                               double seconds)
    : messenger(owner),
      packet(std::move(record)),
      callback(std::move(predicate)),
      retries(attempts),
      timeout(seconds) {}

void GenericRequest::handle() {
  if (!callback) {
    messenger.send(packet);
    return;
  }
  for (int attempt = 0; attempt < retries && !messenger.stopping(); ++attempt) {
    if (genericHandler(messenger, packet, callback, timeout)) return;
  }
}

std::optional<Record> GenericRequest::genericHandler(Messenger& messenger, const Record& packet,
                                                     const Predicate& callback, double timeout) {
  auto state = std::make_shared<CommandState>();
  // The subscriber shares the state: it may be called once more after it
  // has been forgotten.
  Subscriber proxy = makeSubscriber([state, callback](const Record& record) {
    return Messenger::messageCallback(state, callback, record);
  });

  const auto start = SteadyClock::now();
  const auto deadline = start + toDuration(timeout);
  try {
    messenger.send(packet, proxy);
  } catch (...) {
    messenger.forget(proxy);
    throw;
  }
  messenger.waitForCompletion(state->sem, timeout);
  auto end = SteadyClock::now();
  std::optional<Record> response = state->response();

  // An interim COMMAND_QUEUED answer: the device answers again when it is
  // done. Wait on for the rest of the time-out; a repeated interim answer
  // does not end the wait early.
  while (response && isQueuedAnswer(*response) && !messenger.stopping()) {
    const double left = secondsBetween(SteadyClock::now(), deadline);
    if (left <= 0) break;
    messenger.waitForCompletion(state->sem, left);
    end = SteadyClock::now();
    response = state->response();
  }

  messenger.forget(proxy);
  if (response) messenger.addLatency(secondsBetween(start, end));
  return response;
}

// ---- Messenger ----

// The constructor that makes the Hub, and connect(), are defined with the
// device model (device/hub.cpp): the link layer does not include it.

Messenger::Messenger(std::shared_ptr<ByteStream> stream, WithoutHub,
                     StreamHandler::Options options) {
  handler = std::make_shared<StreamHandler>(std::move(stream), std::move(options));
  startRequestThread();
}

Messenger::~Messenger() {
  stop();
  hub.reset();  // its components forget their subscribers on the handler
}

void Messenger::startRequestThread() {
  thread_ = base::start_thread([this] { run(); });
}

void Messenger::subscribe(const Subscriber& callback) { handler->subscribe(callback); }

void Messenger::forget(const Subscriber& callback) { handler->forget(callback); }

void Messenger::send(const Record& message, const Subscriber& callback) {
  if (callback) subscribe(callback);
  handler->send(message);
}

std::optional<Record> Messenger::invoke(const Record& packet, const Predicate& callback,
                                        std::optional<int> retries, std::optional<double> timeout) {
  if (!callback) {
    send(packet);
    return std::nullopt;
  }
  if (handler->isReceiveThread()) {
    throw std::logic_error("a blocking request from the receive thread cannot be answered");
  }
  const int attempts = retries.value_or(defaultRetryCount.load());
  const double seconds = timeout.value_or(defaultTimeout.load());
  for (int attempt = 1; attempt <= attempts && !stopping(); ++attempt) {
    auto response = GenericRequest::genericHandler(*this, packet, callback, seconds);
    if (debugEnabled) {
      debug(base::format("Request %s attempt %d/%d: %s", packet.toString().c_str(), attempt,
                         attempts, response ? response->toString().c_str() : "no answer"));
    }
    if (response) return response;
    // The device may be waiting in mid-frame for bytes that were lost and
    // would take the next attempt for them: the filler ends that frame
    // first (once per request: it costs line time).
    if (attempt == 1 && attempts > 1 && !stopping()) handler->sendFiller();
  }
  return std::nullopt;
}

void Messenger::invokeAsync(const Record& packet, const Predicate& callback,
                            std::optional<int> retries, std::optional<double> timeout) {
  invokeAsync(std::make_shared<GenericRequest>(*this, packet, callback,
                                               retries.value_or(defaultRetryCount.load()),
                                               timeout.value_or(defaultTimeout.load())));
}

void Messenger::invokeAsync(std::shared_ptr<Request> request) {
  if (!request) {
    throw std::invalid_argument("invokeAsync needs a record or a request");
  }
  {
    base::Lock lock(requestMutex_);
    requests_.push_back(std::move(request));
    ++requestCount_;
  }
  requestSem_.notify_all();
}

Progress Messenger::getProgress() const {
  std::shared_ptr<Request> current;
  {
    base::Lock lock(currentMutex_);
    current = currentRequest_;
  }
  if (!current) return Progress{};
  if (dynamic_cast<const GenericRequest*>(current.get())) {
    base::Lock lock(requestMutex_);
    const std::uint64_t total = requestCount_;
    const std::uint64_t waiting = std::min<std::uint64_t>(requests_.size(), total);
    const std::uint64_t completed = total - waiting;
    const double fraction =
        total == 0 ? 1.0 : static_cast<double>(completed) / static_cast<double>(total);
    return Progress{fraction, completed, total};
  }
  if (auto own = current->getProgress()) return *own;
  return Progress{};
}

void Messenger::resetProgress() {
  base::Lock lock(requestMutex_);
  requestCount_ = requests_.size();
}

std::size_t Messenger::queueLength() const {
  base::Lock lock(requestMutex_);
  return requests_.size();
}

std::vector<double> Messenger::latency() const {
  base::Lock lock(latencyMutex_);
  return {latency_.begin(), latency_.end()};
}

void Messenger::addLatency(double seconds) {
  base::Lock lock(latencyMutex_);
  latency_.push_front(seconds);
  if (latency_.size() > LATENCY_HISTORY) latency_.resize(LATENCY_HISTORY);
}

bool Messenger::messageCallback(const std::shared_ptr<CommandState>& state,
                                const Predicate& callback, const Record& record) {
  if (!callback || !callback(record)) return false;
  state->complete(record);
  return true;
}

bool Messenger::waitForCompletion(Semaphore& sem, double timeout) {
  {
    base::Lock lock(waitsMutex_);
    waits_.insert(&sem);
  }
  // stop() sets the flag before it wakes the registered waits, so a wait
  // registered after that pass sees the flag here.
  bool acquired = false;
  if (!terminate_) acquired = sem.tryAcquireFor(toDuration(timeout));
  {
    base::Lock lock(waitsMutex_);
    waits_.erase(waits_.find(&sem));
  }
  return acquired && !terminate_;
}

void Messenger::stop() {
  // Checked before the stop lock: a thread that is already stopping holds it
  // while it waits for these very threads to end.
  if (servingMessenger == this) {
    throw std::logic_error("Messenger::stop called from its request thread");
  }
  if (handler->isReceiveThread()) {
    throw std::logic_error("Messenger::stop called from its receive thread");
  }
  base::Lock stopLock(stopMutex_);
  if (stopped_) return;
  handler->stop();
  terminate_ = true;
  {
    base::Lock lock(waitsMutex_);
    for (Semaphore* sem : waits_) sem->release();
  }
  {
    // Taken so that the request thread is either before its check of the
    // flag or already waiting: the notify cannot be lost.
    base::Lock lock(requestMutex_);
  }
  requestSem_.notify_all();
  if (thread_.joinable()) thread_.join();
  {
    base::Lock lock(requestMutex_);
    requests_.clear();
  }
  stopped_ = true;
}

void Messenger::run() {
  servingMessenger = this;
  base::Lock lock(requestMutex_);
  while (!terminate_) {
    requestSem_.wait_for(lock, toDuration(QUEUE_POLL), [this]() REQUIRES(requestMutex_) {
      return !requests_.empty() || terminate_;
    });
    while (!requests_.empty() && !terminate_) {
      std::shared_ptr<Request> request = std::move(requests_.front());
      requests_.pop_front();
      lock.unlock();
      {
        base::Lock current(currentMutex_);
        currentRequest_ = request;
      }
      try {
        request->handle();
      } catch (const std::exception& e) {
        if (verboseEnabled) verbose(std::string("Request failed: ") + e.what());
      } catch (...) {
        if (verboseEnabled) verbose("Request failed");
      }
      {
        base::Lock current(currentMutex_);
        currentRequest_.reset();
      }
      request.reset();
      lock.lock();
    }
  }
}

}  // namespace trov
