// POSIX: SIGINT and SIGTERM are blocked in the threads and taken with
// sigwait() by a watcher thread, which acts on them outside any signal
// handler.
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "provisioning/stop_signals.h"

namespace zalt {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

struct Watcher {
  sigset_t previous;
  std::atomic<bool> closing{false};
  std::thread thread;
};
Watcher* watcher = nullptr;  // one StopSignals at a time

}  // namespace

StopSignals::StopSignals() {
  watcher = new Watcher;
  const sigset_t set = stop_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &watcher->previous);
  watcher->thread = std::thread([w = watcher, set] {
    for (;;) {
      int number = 0;
      if (::sigwait(&set, &number) != 0) continue;
      if (w->closing) return;
      request_stop(number);
    }
  });
}

StopSignals::~StopSignals() {
  watcher->closing = true;
  ::pthread_kill(watcher->thread.native_handle(), SIGTERM);
  watcher->thread.join();
  ::pthread_sigmask(SIG_SETMASK, &watcher->previous, nullptr);
  delete watcher;
  watcher = nullptr;
}

void ignore_file_size_signal() { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace zalt
