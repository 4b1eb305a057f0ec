// POSIX: SIGINT and SIGTERM are blocked in the threads and taken with
// sigwait() by the watcher thread.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <utility>

#include "base/stop_signal_watcher.h"

namespace base {

struct StopSignalWatcher::State {
  std::function<void(int)> handler;
  sigset_t previous;
  std::atomic<bool> closing{false};
  std::thread thread;
};

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> handler)
    : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  const sigset_t set = stop_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &state_->previous);
  state_->thread = std::thread([state = state_.get(), set] {
    for (;;) {
      int number = 0;
      if (::sigwait(&set, &number) != 0) continue;
      if (state->closing) return;
      state->handler(number);
    }
  });
}

StopSignalWatcher::~StopSignalWatcher() {
  // Aimed at the watcher thread alone: it wakes, sees the flag and ends.
  state_->closing = true;
  ::pthread_kill(state_->thread.native_handle(), SIGTERM);
  state_->thread.join();
  ::pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}

}  // namespace base
