#include "proto/link/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <thread>
#include <mutex>
#include <vector>

namespace trov {
namespace {

using namespace std::chrono_literals;

TEST(Semaphore, CountsReleasesAndHonoursDeadlines) {
  Semaphore sem;
  EXPECT_FALSE(sem.tryAcquire());
  EXPECT_FALSE(sem.tryAcquireFor(5ms));
  sem.release(2);
  EXPECT_EQ(sem.available(), 2u);
  // A deadline already past still takes a unit that is there.
  EXPECT_TRUE(sem.tryAcquireUntil(SteadyClock::now() - 1s));
  EXPECT_TRUE(sem.tryAcquire());
  EXPECT_FALSE(sem.tryAcquire());
}

TEST(Semaphore, ReleaseFromAnotherThreadEndsTheWait) {
  Semaphore sem;
  auto waiter = std::async(std::launch::async, [&] { return sem.tryAcquireFor(5s); });
  std::this_thread::sleep_for(10ms);
  sem.release();
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(sem.available(), 0u);
}

TEST(Semaphore, WaiterMayDestroyItAsSoonAsItHasTheUnit) {
  // The releasing thread must be done with the semaphore by the time the
  // waiter can return; under ThreadSanitizer a late touch shows as a race.
  for (int i = 0; i < 200; ++i) {
    auto sem = std::make_unique<Semaphore>();
    std::thread releaser([s = sem.get()] { s->release(); });
    ASSERT_TRUE(sem->tryAcquireFor(2s));
    sem.reset();
    releaser.join();
  }
}

TEST(Seconds, ConversionClampsNonsense) {
  EXPECT_EQ(toDuration(-1.0), SteadyClock::duration::zero());
  EXPECT_EQ(toDuration(std::nan("")), SteadyClock::duration::zero());
  EXPECT_EQ(toDuration(0.25), std::chrono::milliseconds(250));
  EXPECT_GT(toDuration(1e300), std::chrono::hours(24 * 300));
  const auto t = SteadyClock::now();
  EXPECT_DOUBLE_EQ(secondsBetween(t, t + std::chrono::milliseconds(1500)), 1.5);
}

TEST(TimerService, FiresInDeadlineOrderNotScheduleOrder) {
  TimerService timers;
  std::mutex m;
  std::vector<int> order;
  Semaphore done;
  auto note = [&](int n) {
    return [&, n] {
      {
        std::lock_guard lock(m);
        order.push_back(n);
      }
      done.release();
    };
  };
  // Warm up first: the first schedule starts the thread, which may be slow.
  Semaphore warm;
  timers.schedule(0.0, [&] { warm.release(); });
  ASSERT_TRUE(warm.tryAcquireFor(2s));
  timers.schedule(0.2, note(3));
  timers.schedule(0.0, note(1));
  timers.schedule(0.1, note(2));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(done.tryAcquireFor(2s));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(timers.pending(), 0u);
}

TEST(TimerService, CancelledTimerNeverRuns) {
  TimerService timers;
  std::atomic<int> runs{0};
  const auto a = timers.schedule(0.02, [&] { ++runs; });
  Semaphore fired;
  timers.schedule(0.05, [&] { fired.release(); });
  EXPECT_TRUE(timers.cancel(a));
  EXPECT_FALSE(timers.cancel(a));
  EXPECT_FALSE(timers.cancel(0));
  ASSERT_TRUE(fired.tryAcquireFor(2s));  // later than the cancelled one
  EXPECT_EQ(runs.load(), 0);
}

TEST(TimerService, CancellingTheTimerTheThreadWaitsForLeavesTheWaitSound) {
  TimerService service;
  const auto far = service.schedule(10.0, [] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // waiting for `far` now
  EXPECT_TRUE(service.cancel(far));
  Semaphore fired;
  service.schedule(0.0, [&] { fired.release(); });  // wakes the wait
  EXPECT_TRUE(fired.tryAcquireFor(std::chrono::seconds(5)));
}

TEST(TimerService, CancelWaitsForARunningActionAndMayBeCalledFromOne) {
  TimerService timers;
  Semaphore entered;
  std::atomic<bool> finished{false};
  const auto slow = timers.schedule(0.0, [&] {
    entered.release();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  ASSERT_TRUE(entered.tryAcquireFor(2s));
  EXPECT_FALSE(timers.cancel(slow));  // too late, but returns after it ended
  EXPECT_TRUE(finished.load());

  // An action cancelling itself and another timer does not deadlock.
  std::atomic<int> otherRuns{0};
  TimerService::Id self = 0, other = 0;
  Semaphore done;
  std::mutex ids;
  {
    std::lock_guard lock(ids);
    other = timers.schedule(0.2, [&] { ++otherRuns; });
    self = timers.schedule(0.0, [&] {
      std::lock_guard lock(ids);
      timers.cancel(self);
      timers.cancel(other);
      done.release();
    });
  }
  ASSERT_TRUE(done.tryAcquireFor(2s));
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(otherRuns.load(), 0);
}

TEST(Timer, HandleCancelsOnRestartAndDestruction) {
  TimerService timers;
  std::atomic<int> first{0}, second{0};
  {
    Timer timer(timers);
    timer.start(0.03, [&] { ++first; });
    timer.start(0.03, [&] { ++second; });  // replaces the first
    EXPECT_TRUE(timer.active());
  }  // destroyed before either could fire
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 0);

  Timer timer(timers);
  Semaphore fired;
  timer.start(0.0, [&] { fired.release(); });
  ASSERT_TRUE(fired.tryAcquireFor(2s));
  EXPECT_FALSE(timer.cancel());  // had fired already
}

}  // namespace
}  // namespace trov
