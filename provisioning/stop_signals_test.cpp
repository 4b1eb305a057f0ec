#include "provisioning/stop_signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

namespace zalt {
namespace {

// A stop request is for the whole process and cannot be taken back, so each
// case runs in a child process of its own.
class StopScopes : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Boards run on threads of their own, each inside its own scopes: a stop
// reaches every thread's innermost scope, never an outer one, and the
// program does not end while a scope lives.
TEST_F(StopScopes, EveryThreadsInnermostScopeIsStopped) {
  EXPECT_EXIT(
      {
        constexpr int THREADS = 3;
        std::atomic<int> inner_called{0};
        std::atomic<int> outer_called{0};
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> workers;
        for (int t = 0; t < THREADS; ++t) {
          workers.emplace_back([&] {
            StopScope outer([&] { ++outer_called; });
            StopScope inner([&] { ++inner_called; });
            ++ready;
            while (!go) std::this_thread::yield();
          });
        }
        while (ready < THREADS) std::this_thread::yield();
        handle_stop_signal(SIGTERM);
        go = true;
        for (auto& worker : workers) worker.join();
        std::_Exit(inner_called == THREADS && outer_called == 0 && stop_requested() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StopScopes, WithoutAScopeTheProgramEndsAtOnce) {
  EXPECT_EXIT(
      {
        std::thread([] {
          // A scope that has ended on another thread no longer counts.
          StopScope gone([] {});
        }).join();
        handle_stop_signal(SIGINT);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(128 + SIGINT), "zalt: interrupted");
}

}  // namespace
}  // namespace zalt
