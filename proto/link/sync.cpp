#include "proto/link/sync.h"

#include <cmath>

namespace trov {

SteadyClock::duration toDuration(double seconds) {
  constexpr double MAX = 365.0 * 24 * 3600;
  if (!(seconds > 0)) return SteadyClock::duration::zero();
  if (seconds > MAX) seconds = MAX;
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

double secondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// ---- Semaphore ----

void Semaphore::release(std::uint64_t n) {
  if (n == 0) return;
  // Notified under the lock: a waiter that takes the unit may destroy the
  // semaphore as soon as it returns, which it cannot do before we unlock.
  base::Lock lock(mutex_);
  count_ += n;
  if (n == 1) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
}

void Semaphore::acquire() {
  base::Lock lock(mutex_);
  cv_.wait(lock, [this]() REQUIRES(mutex_) { return count_ > 0; });
  --count_;
}

bool Semaphore::tryAcquire() {
  base::Lock lock(mutex_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

bool Semaphore::tryAcquireUntil(SteadyClock::time_point deadline) {
  base::Lock lock(mutex_);
  if (!cv_.wait_until(lock, deadline, [this]() REQUIRES(mutex_) { return count_ > 0; })) {
    return false;
  }
  --count_;
  return true;
}

std::uint64_t Semaphore::available() const {
  base::Lock lock(mutex_);
  return count_;
}

// ---- TimerService ----

TimerService::~TimerService() {
  {
    base::Lock lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

TimerService& TimerService::shared() {
  static TimerService service;
  return service;
}

TimerService::Id TimerService::schedule(SteadyClock::duration delay, Action action) {
  if (delay < SteadyClock::duration::zero()) delay = SteadyClock::duration::zero();
  const auto due = SteadyClock::now() + delay;
  Id id;
  bool wakeEarlier;
  {
    base::Lock lock(mutex_);
    id = nextId_++;
    wakeEarlier = timers_.empty() || due < timers_.begin()->first;
    timers_.emplace(due, std::make_pair(id, std::move(action)));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  if (wakeEarlier) cv_.notify_all();
  return id;
}

bool TimerService::cancel(Id id) {
  if (id == 0) return false;
  base::Lock lock(mutex_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return true;
    }
  }
  // Running right now: wait for it, unless we are that action.
  if (running_ == id && std::this_thread::get_id() != thread_.get_id()) {
    doneCv_.wait(lock, [&]() REQUIRES(mutex_) { return running_ != id; });
  }
  return false;
}

std::size_t TimerService::pending() const {
  base::Lock lock(mutex_);
  return timers_.size();
}

void TimerService::run() {
  base::Lock lock(mutex_);
  while (!stop_) {
    if (timers_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    if (first->first > SteadyClock::now()) {
      // A copy: the wait reads the deadline again after waking, when
      // cancel() may have erased the timer it belongs to.
      const SteadyClock::time_point due = first->first;
      cv_.wait_until(lock, due);
      continue;
    }
    auto [id, action] = std::move(first->second);
    timers_.erase(first);
    running_ = id;
    lock.unlock();
    try {
      action();
    } catch (...) {
      // An action has nowhere to report to; the service goes on.
    }
    action = nullptr;  // release what the action held before waking cancel()
    lock.lock();
    running_ = 0;
    doneCv_.notify_all();
  }
}

// ---- Timer ----

void Timer::start(double seconds, TimerService::Action action) {
  cancel();
  id_ = service_->schedule(seconds, std::move(action));
}

bool Timer::cancel() {
  if (id_ == 0) return false;
  const bool cancelled = service_->cancel(id_);
  id_ = 0;
  return cancelled;
}

}  // namespace trov
