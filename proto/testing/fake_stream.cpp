/*
 * Implements the in-memory stream pair and the scripted device that plays its far end. Each
 * FakeStream guards its inbox, settings and write log with one mutex. write() records and filters
 * the bytes under that lock, then hands them to the peer's inject() only after releasing it, so no
 * call holds both ends' locks. FakeDevice's thread loops on read(), cuts frames with a Parser,
 * logs each one and runs the script. stop() sets a flag that the loop checks before each read, and
 * cancels the pending delayed replies.
 */
#include "proto/testing/fake_stream.h"

#include <algorithm>
#include <stdexcept>

namespace trov::testing {

// ---- FakeStream ----

std::pair<std::shared_ptr<FakeStream>, std::shared_ptr<FakeStream>> FakeStream::makePair() {
  std::shared_ptr<FakeStream> a(new FakeStream());
  std::shared_ptr<FakeStream> b(new FakeStream());
  // Each end holds the other only weakly, so the pair forms no ownership cycle and writes made
  // after the peer is destroyed are dropped.
  a->peer_ = b;
  b->peer_ = a;
  return {a, b};
}

Bytes FakeStream::read() {
  std::unique_lock lock(mutex_);
  ++reads_;
  // A failure set before the call throws without waiting; the second check catches one set by
  // failReads() during the wait, whose notify ends it early.
  if (readFailure_) throw std::runtime_error(*readFailure_);
  cv_.wait_for(lock, readTimeout_, [this] { return !inbox_.empty() || readFailure_.has_value(); });
  if (readFailure_) throw std::runtime_error(*readFailure_);
  // With maxRead 64 and 100 bytes waiting, this read returns 64 and the next 36; a time-out with
  // an empty inbox returns no bytes.
  const std::size_t n = std::min(inbox_.size(), maxRead_);
  Bytes out(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
  inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

void FakeStream::write(const Bytes& data) {
  Bytes out;
  std::shared_ptr<FakeStream> peer;
  {
    std::lock_guard lock(mutex_);
    if (writeFailure_) throw std::runtime_error(*writeFailure_);
    // Logged before silence or the filter apply, so writes() shows what the caller sent even when
    // the peer gets nothing or altered bytes.
    writes_.push_back(data);
    cv_.notify_all();  // waitForWrites
    if (silent_) return;
    out = filter_ ? filter_(data) : data;
    peer = peer_.lock();
  }
  // Delivered outside this end's lock, so inject takes only the peer's lock.
  if (peer) peer->inject(out);
}

void FakeStream::inject(const Bytes& data) {
  {
    std::lock_guard lock(mutex_);
    inbox_.insert(inbox_.end(), data.begin(), data.end());
  }
  cv_.notify_all();
}

void FakeStream::setReadTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  readTimeout_ = timeout;
}

void FakeStream::setMaxRead(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Clamped to at least one, so a read never returns nothing while bytes are waiting.
  maxRead_ = std::max<std::size_t>(bytes, 1);
}

void FakeStream::setSilent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

void FakeStream::setWriteFilter(Filter filter) {
  std::lock_guard lock(mutex_);
  filter_ = std::move(filter);
}

void FakeStream::failReads(std::string what) {
  {
    std::lock_guard lock(mutex_);
    readFailure_ = std::move(what);
  }
  cv_.notify_all();
}

void FakeStream::failWrites(std::string what) {
  std::lock_guard lock(mutex_);
  writeFailure_ = std::move(what);
}

std::vector<Bytes> FakeStream::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::size_t FakeStream::writeCount() const {
  std::lock_guard lock(mutex_);
  return writes_.size();
}

std::uint64_t FakeStream::readCount() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

bool FakeStream::waitForWrites(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return writes_.size() >= count; });
}

FakeStream::Filter FakeStream::corruptAt(std::size_t index, std::uint8_t mask) {
  return [index, mask](Bytes data) {
    // An index past the end leaves the write unchanged.
    if (index < data.size()) data[index] ^= mask;
    return data;
  };
}

FakeStream::Filter FakeStream::dropAt(std::size_t index, std::size_t count) {
  return [index, count](Bytes data) {
    if (index < data.size()) {
      const auto first = data.begin() + static_cast<std::ptrdiff_t>(index);
      // Clamped to the end: dropAt(8, 5) on a 10-byte write removes bytes 8 and 9 only.
      const auto last =
          data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), index + count));
      data.erase(first, last);
    }
    return data;
  };
}

// ---- FakeDevice ----

FakeDevice::FakeDevice(std::shared_ptr<FakeStream> end, Script script)
    : end_(std::move(end)), script_(std::move(script)) {
  thread_ = std::thread([this] { run(); });
}

FakeDevice::~FakeDevice() { stop(); }

void FakeDevice::reply(std::uint8_t id, const Bytes& payload) {
  end_->write(Parser::create(id, payload));
}

void FakeDevice::sendRaw(const Bytes& bytes) { end_->write(bytes); }

void FakeDevice::replyAfter(double seconds, std::uint8_t id, const Bytes& payload) {
  const Bytes frame = Parser::create(id, payload);
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  // The callback checks stopping_ again because stop() may run between scheduling and firing.
  const auto timer = TimerService::shared().schedule(seconds, [this, frame] {
    {
      std::lock_guard inner(mutex_);
      if (stopping_) return;
    }
    end_->write(frame);
  });
  timers_.insert(timer);
}

std::vector<Frame> FakeDevice::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeDevice::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool FakeDevice::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeDevice::stop() {
  std::set<TimerService::Id> timers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Timers are taken out under the lock but cancelled after releasing it, since each timer
    // callback takes mutex_ itself.
    timers.swap(timers_);
  }
  for (auto id : timers) TimerService::shared().cancel(id);
  // A script calling stop() runs on the device thread, which cannot join itself; the loop then
  // ends at its next stopping_ check.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}

void FakeDevice::run() {
  Parser parser;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // Returns after at most the read time-out even when idle, which lets the loop notice
    // stopping_.
    const Bytes bytes = end_->read();
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      // One chunk can hold several frames, so the loop keeps feeding the unconsumed rest and each
      // finished frame reaches the script.
      offset += parser.process(bytes.data() + offset, bytes.size() - offset);
      if (parser.state() != Parser::State::DONE) continue;
      Frame frame{parser.packet().id, parser.packet().data};
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(frame);
      }
      cv_.notify_all();
      // Runs without the lock held, so the script may call reply(), requests() or the waits
      // itself.
      if (script_) script_(*this, frame);
    }
  }
}

}  // namespace trov::testing
