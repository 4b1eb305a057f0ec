// Watching for the signals that ask a program to stop: SIGINT and SIGTERM
// on POSIX; on Windows the console's Ctrl+C and Ctrl+Break (SIGINT) and its
// other stops, the console window closed among them (SIGTERM). While a
// StopSignalWatcher lives, each such signal calls its handler, outside any
// signal handler, so the handler may lock, allocate and print.
//
// POSIX: the constructor blocks SIGINT and SIGTERM in the calling thread,
// hence in every thread it makes afterwards, and a watcher thread of its own
// takes them with sigwait(); no system call elsewhere is interrupted by
// them. Make it before any other thread: a thread made earlier still takes
// the signals with their default action (the process ends). The watcher
// takes the signals sent to the process (a terminal's, kill()'s); one that
// raise() aims at a thread that blocks it stays pending there. The
// destructor ends the watcher and puts back the signal mask it found.
// Windows: the system calls the handler on a thread it makes for each
// console event.
//
// Thread rules: one watcher at a time, made and destroyed on one thread.
// The handler runs on the watcher's thread (Windows: the system's), one
// call at a time, never on the thread that made the watcher; the destructor
// waits for a call in progress, so the handler must not wait for the thread
// that destroys the watcher.
#pragma once

#include <functional>
#include <memory>

namespace base {

class StopSignalWatcher {
 public:
  // `handler` gets SIGINT or SIGTERM.
  explicit StopSignalWatcher(std::function<void(int signal)> handler);
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace base
