// Windows: the system calls the console handler on a thread of its own for
// each console event; it does what the watcher thread does on POSIX.
#define NOGDI  // its ERROR macro would clash with our names
#include <windows.h>

#include <csignal>
#include <mutex>
#include <utility>

#include "base/stop_signal_watcher.h"

namespace base {

struct StopSignalWatcher::State {
  std::function<void(int)> handler;
};

namespace {

// One watcher at a time; taken by every call, so that calls never overlap
// and the destructor waits for one in progress. Never destroyed: the
// system's thread may take it while the program ends.
std::mutex& watcher_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::function<void(int)>* current = nullptr;  // guarded by watcher_mutex()

BOOL WINAPI on_console_stop(DWORD event) {
  std::lock_guard lock(watcher_mutex());
  if (current) {
    (*current)(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM);
  }
  return TRUE;
}

}  // namespace

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> handler)
    : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  {
    std::lock_guard lock(watcher_mutex());
    current = &state_->handler;
  }
  ::SetConsoleCtrlHandler(on_console_stop, TRUE);
}

StopSignalWatcher::~StopSignalWatcher() {
  ::SetConsoleCtrlHandler(on_console_stop, FALSE);
  std::lock_guard lock(watcher_mutex());
  current = nullptr;
}

}  // namespace base
