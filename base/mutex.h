// A mutex, its scoped lock and a condition variable that waits on that lock,
// carrying the annotations that Clang's thread-safety analysis reads
// (-Wthread-safety): a member marked GUARDED_BY(m) may only be touched with
// m held, a function marked REQUIRES(m) only be called with m held, one
// marked EXCLUDES(m) only without it. The analysis runs in the clang build
// (the fuzz targets' libraries, where such a slip fails the build); under
// GCC the markings are empty and these are plain std::mutex,
// std::unique_lock and std::condition_variable_any.
//
// A condition's predicate that reads guarded members says so:
//   changed_.wait(lock, [&]() REQUIRES(mutex_) { return done_; });
//
// Thread rules: as std::mutex. A Mutex is shared between threads; a Lock
// belongs to the thread that made it, which may unlock() and lock() it
// again while it lives; its destructor releases the mutex if held. A
// CondVar may be notified from any thread, with or without the mutex held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define ZALT_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ZALT_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) ZALT_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY ZALT_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) ZALT_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) ZALT_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) ZALT_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZALT_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZALT_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZALT_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ZALT_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZALT_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) ZALT_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZALT_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction, or in between as the
// owner unlocks and locks it again.
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Lock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// A condition variable whose waits take a Lock: the lock is held again
// when a wait returns.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(Lock& lock) { cv_.wait(lock); }
  template <class Predicate>
  void wait(Lock& lock, Predicate stop_waiting) {
    cv_.wait(lock, std::move(stop_waiting));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock, deadline);
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate stop_waiting) {
    return cv_.wait_until(lock, deadline, std::move(stop_waiting));
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& timeout,
                Predicate stop_waiting) {
    return wait_until(lock, std::chrono::steady_clock::now() + timeout, std::move(stop_waiting));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace base
