#include "base/stop_signal_watcher.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// The signal mask is the process's, so each case runs in a child process of
// its own, with no thread but the ones it makes.
class StopSignalWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

bool blocked(int signal) {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// Signals sent to the process, as a terminal or kill sends them, reach the
// handler one by one on the watcher's own thread, while a thread made after
// the watcher goes on untouched. Returns 0, or which check failed.
int signalsReachTheHandler() {
  std::mutex mutex;
  std::condition_variable called;
  std::vector<int> got;
  std::vector<std::thread::id> on;
  StopSignalWatcher watcher([&](int signal) {
    std::lock_guard lock(mutex);
    got.push_back(signal);
    on.push_back(std::this_thread::get_id());
    called.notify_all();
  });
  bool later_blocks = false;
  std::thread later([&] { later_blocks = blocked(SIGINT) && blocked(SIGTERM); });
  later.join();
  if (!later_blocks) return 10;
  // A thread that lives while the signals come: had it not blocked
  // them, their default action would end the process.
  std::mutex gate;
  gate.lock();
  std::thread bystander([&] { std::lock_guard wait(gate); });
  const int sent[] = {SIGINT, SIGTERM, SIGINT};
  bool answered = true;
  for (std::size_t i = 0; i < std::size(sent) && answered; ++i) {
    ::kill(::getpid(), sent[i]);
    std::unique_lock lock(mutex);
    // A guard against a hang, not a measure.
    answered = called.wait_for(lock, std::chrono::seconds(60), [&] { return got.size() > i; });
  }
  gate.unlock();
  bystander.join();
  if (!answered) return 11;
  std::lock_guard lock(mutex);
  if (got != std::vector<int>(std::begin(sent), std::end(sent))) return 12;
  for (const auto& id : on) {
    if (id == std::this_thread::get_id()) return 13;
  }
  return 0;
}

TEST_F(StopSignalWatcherTest, EachSignalCallsTheHandlerOnTheWatchersThread) {
  EXPECT_EXIT(std::_Exit(signalsReachTheHandler()), ::testing::ExitedWithCode(0), "");
}

// The watcher ends without a call of its own, and the mask it found comes
// back: the signals it blocked are free again, one blocked before stays so.
// A second watcher then works as the first did.
int goingPutsBackTheMask() {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  int calls = 0;
  {
    StopSignalWatcher watcher([&](int) { ++calls; });
    if (!blocked(SIGINT) || !blocked(SIGTERM)) return 10;
  }
  if (calls != 0) return 11;
  if (blocked(SIGINT) || blocked(SIGTERM) || !blocked(SIGUSR1)) return 12;
  // A second watcher after the first works as the first did.
  std::mutex mutex;
  std::condition_variable called;
  int signal = 0;
  {
    StopSignalWatcher again([&](int number) {
      std::lock_guard lock(mutex);
      signal = number;
      called.notify_all();
    });
    ::kill(::getpid(), SIGTERM);
    std::unique_lock lock(mutex);
    called.wait_for(lock, std::chrono::seconds(60), [&] { return signal != 0; });
  }
  return signal == SIGTERM ? 0 : 13;
}

TEST_F(StopSignalWatcherTest, GoingPutsBackTheMaskAndCallsNothing) {
  EXPECT_EXIT(std::_Exit(goingPutsBackTheMask()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
