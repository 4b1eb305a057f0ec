// trov: ending a command promptly on SIGINT and SIGTERM (Windows: the
// console's Ctrl+C, Ctrl+Break and its other stops). At a signal the
// watcher (base/stop_signal_watcher.h) stops the attached Messenger, so that
// every wait in progress ends and the command unwinds (the port is closed as
// the Client goes); the command then exits with 128 + the signal. With no
// Messenger attached (the port is being opened, or the Client is going), or
// at a second signal, the watcher ends the process at once with that status;
// the system closes the port.
//
// Thread rules: one SignalStop, made on the main thread before any other
// thread (the watcher's rule) and destroyed there. attach() may be called
// from any thread; signal() and exitStatus() read an atomic, from any
// thread. The Messenger is stopped on the watcher's thread.
#pragma once

#include <atomic>
#include <mutex>

#include "base/stop_signal_watcher.h"
#include "proto/proto.h"

namespace trov::cli {

class SignalStop {
 public:
  SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // The Messenger that a signal stops; null detaches it.
  void attach(Messenger* messenger);
  // The signal that arrived, or 0.
  static int signal() { return signal_; }
  static int exitStatus() { return 128 + signal_; }

 private:
  void onSignal(int number);

  static inline std::atomic<int> signal_{0};
  std::mutex mutex_;
  Messenger* messenger_ = nullptr;  // guarded by mutex_
  bool stopped_ = false;            // guarded by mutex_
  // Last: it goes first, so no call comes once the rest is gone.
  base::StopSignalWatcher watcher_;
};

// Holds a Messenger in the SignalStop while it lives.
class Attached {
 public:
  Attached(SignalStop& stop, Messenger& messenger) : stop_(stop) { stop_.attach(&messenger); }
  ~Attached() { stop_.attach(nullptr); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  SignalStop& stop_;
};

}  // namespace trov::cli
