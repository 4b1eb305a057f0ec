// Waiting tools of the link runtime: a counting semaphore with deadline
// waits, and one-shot cancellable timers served by one timer thread.
//
// Thread rules:
//  - Semaphore: every operation may be called from any thread at any time.
//    The waiter that took a unit may destroy the semaphore at once: release()
//    no longer touches it once a waiter can return.
//  - TimerService: schedule() and cancel() may be called from any thread,
//    including from inside a timer's action. Actions run on the service's
//    single timer thread, one at a time, with no lock of the service held;
//    they must be short (release a semaphore, set a flag) and must not wait
//    for another timer. cancel() called from another thread while the action
//    runs waits until the action has returned, so that after cancel() the
//    action is certainly not running and will never run.
//  - Timer: a handle owned by one thread; its destructor cancels.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "base/mutex.h"

namespace trov {

using SteadyClock = std::chrono::steady_clock;

// Converts floating-point seconds to a duration of the steady clock; negative
// and NaN values give zero, huge values are capped at about a year.
SteadyClock::duration toDuration(double seconds);
// Seconds between two instants as a floating-point number.
double secondsBetween(SteadyClock::time_point from, SteadyClock::time_point to);

class Semaphore {
 public:
  explicit Semaphore(std::uint64_t initial = 0) : count_(initial) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void release(std::uint64_t n = 1);
  void acquire();
  bool tryAcquire();
  // Acquires one unit unless the deadline passes first; true when acquired.
  // A deadline in the past still takes a unit that is already there.
  bool tryAcquireUntil(SteadyClock::time_point deadline);
  bool tryAcquireFor(SteadyClock::duration timeout) {
    return tryAcquireUntil(SteadyClock::now() + timeout);
  }
  // Units available right now (a snapshot).
  std::uint64_t available() const;

 private:
  mutable base::Mutex mutex_;
  base::CondVar cv_;
  std::uint64_t count_ GUARDED_BY(mutex_);
};

// One-shot timers on one thread. The thread is started by the first
// schedule() and ends with the service.
class TimerService {
 public:
  using Id = std::uint64_t;
  using Action = std::function<void()>;

  TimerService() = default;
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The process-wide service that the link runtime and the device model use.
  static TimerService& shared();

  // Runs `action` once, `delay` from now (at once for zero or less). Returns
  // the timer's id (never 0).
  Id schedule(SteadyClock::duration delay, Action action);
  Id schedule(double seconds, Action action) {
    return schedule(toDuration(seconds), std::move(action));
  }
  // Cancels the timer: true when it had not started to run and now never
  // will; false when it has already run (or is running right now on another
  // thread: cancel then returns after the action has finished) or the id is
  // unknown. Cancelling twice is harmless.
  bool cancel(Id id);
  // Timers scheduled and not yet run.
  std::size_t pending() const;

 private:
  void run();

  mutable base::Mutex mutex_;
  base::CondVar cv_;
  base::CondVar doneCv_;
  std::multimap<SteadyClock::time_point, std::pair<Id, Action>> timers_ GUARDED_BY(mutex_);
  Id nextId_ GUARDED_BY(mutex_) = 1;
  Id running_ GUARDED_BY(mutex_) = 0;  // id of the action running now, 0 for none
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_ GUARDED_BY(mutex_);
};

// A one-shot timer handle: scheduled by start(), cancelled by cancel() or by
// the destructor.
class Timer {
 public:
  explicit Timer(TimerService& service = TimerService::shared()) : service_(&service) {}
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Cancels a running timer of this handle, then schedules the action.
  void start(double seconds, TimerService::Action action);
  // True when the timer had not yet fired.
  bool cancel();
  bool active() const { return id_ != 0; }

 private:
  TimerService* service_;
  TimerService::Id id_ = 0;
};

}  // namespace trov
