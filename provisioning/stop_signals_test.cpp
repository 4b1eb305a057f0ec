#include "provisioning/stop_signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "provisioning/events.h"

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
        request_stop(SIGTERM);
        go = true;
        for (auto& worker : workers) worker.join();
        std::_Exit(inner_called == THREADS && outer_called == 0 && stop_requested() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A stop outside every scope, between steps, does not end the program: the
// run looks at the request and unwinds, keeping its records. The third stop
// is the way out.
TEST_F(StopScopes, OnlyTheThirdStopEndsTheProgram) {
  EXPECT_EXIT(
      {
        std::thread([] {
          // A scope that has ended on another thread no longer counts.
          StopScope gone([] {});
        }).join();
        request_stop(SIGINT);
        const bool woke = sleep_unless_stopped(std::chrono::steady_clock::now() + std::chrono::hours(1));
        request_stop(SIGTERM);
        if (!woke || !stop_requested() || stop_signal() != SIGINT) std::_Exit(1);
        request_stop(SIGTERM);
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(128 + SIGINT), "zalt: interrupted");
}

// What a flash write's interrupt flag and the console show after each stop:
// before the flash is touched a stop ends the upload; once it is, the first
// stop lets it finish (saying so once, as a line of its board) and the
// second abandons it.
struct FlashCase {
  const char* name;
  bool flashing_first;  // flashing() before the stops
  int stops;
  bool interrupted;
  bool finishing;
};

TEST_F(StopScopes, AFlashWriteFinishesOnTheFirstStopOnlyOnceTheFlashIsTouched) {
  const std::vector<FlashCase> cases = {
      {"no stop", true, 0, false, false},
      {"a stop before the flash is touched", false, 1, true, false},
      {"a stop while the flash is written", true, 1, false, true},
      {"a second stop while the flash is written", true, 2, true, true},
  };
  for (const FlashCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          std::ostringstream out;
          BoardScope board("b7");
          FlashWrite write("/dev/b7", out);
          if (c.flashing_first) write.flashing();
          // Stops come from the signal thread.
          std::thread([&] {
            for (int i = 0; i < c.stops; ++i) request_stop(SIGINT);
          }).join();
          if (!c.flashing_first) write.flashing();
          const std::string said =
              c.finishing ? "finishing the upload on /dev/b7 before stopping; do not unplug\n" : "";
          std::_Exit(write.interrupt() == c.interrupted && write.finishing() == c.finishing &&
                             out.str() == said
                         ? 0
                         : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A flash write made after a stop never begins.
TEST_F(StopScopes, AFlashWriteMadeAfterAStopIsInterruptedAtOnce) {
  EXPECT_EXIT(
      {
        request_stop(SIGTERM);
        std::ostringstream out;
        FlashWrite write("/dev/b1", out);
        write.flashing();
        std::_Exit(write.interrupt() && out.str().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zalt
