/*
 * Checks Lock and CondVar by asking another thread whether the mutex is free: a Lock holds it
 * until unlocked or ended, its end releases only what it still holds, and a CondVar wait returns
 * with the lock taken again.
 */
#include <future>

#include <gtest/gtest.h>

#include "base/mutex.h"

namespace base {
namespace {

// Whether another thread finds the mutex free right now.
bool free_elsewhere(Mutex& mutex) {
  const auto try_it = [&mutex] {
    if (!mutex.try_lock()) return false;
    mutex.unlock();
    return true;
  };
  // std::launch::async runs the try on a thread of its own, since the test's thread itself holds
  // the mutex in most checks.
  return std::async(std::launch::async, try_it).get();
}

TEST(Lock, ReleasesAtItsEndWhatItTookAgain) {
  Mutex mutex;
  {
    Lock lock(mutex);
    EXPECT_FALSE(free_elsewhere(mutex));
    lock.unlock();
    EXPECT_TRUE(free_elsewhere(mutex));
    lock.lock();
    EXPECT_FALSE(free_elsewhere(mutex));
  }
  EXPECT_TRUE(free_elsewhere(mutex));
}

TEST(Lock, LeavesAMutexItLetGoToItsNextOwner) {
  Mutex mutex;
  {
    Lock lock(mutex);
    lock.unlock();
    mutex.lock();  // the mutex has another owner when the lock ends
  }
  EXPECT_FALSE(free_elsewhere(mutex));
  mutex.unlock();
}

TEST(CondVar, WaitReturnsWithTheLockHeld) {
  Mutex mutex;
  CondVar changed;
  bool set = false;
  auto setter = std::async(std::launch::async, [&] {
    Lock lock(mutex);
    set = true;
    changed.notify_all();
  });
  Lock lock(mutex);
  changed.wait(lock, [&] { return set; });
  EXPECT_TRUE(set);
  EXPECT_FALSE(free_elsewhere(mutex));
  lock.unlock();
  setter.get();
}

}  // namespace
}  // namespace base
