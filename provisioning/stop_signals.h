// The stop rule: how a run ends when it is asked to stop (SIGINT or SIGTERM
// on the command line; on Windows Ctrl+C, Ctrl+Break, the console window
// closed; any other front end that calls request_stop()).
//
// request_stop() turns a stop into a request that the running code honours;
// the program never ends at once on a first stop, so that every board's
// record is kept and the summary printed:
//  - First stop: stop_requested() becomes true and stop_signal() tells which
//    signal it was. Waits and sessions end at once: sleep_unless_stopped()
//    returns, each thread's innermost StopScope has its action called (it
//    ends the guarded code's waits: Messenger::stop for an autopilot session,
//    also one being opened), code between steps looks at the request. An
//    upload (FlashWrite) that has not yet begun to erase or write the
//    board's flash (the ESP32 sync, the bootloader's first answer) is
//    interrupted as well; one that has goes on to its end, and the console
//    says "finishing the upload on PORT before stopping; do not unplug":
//    stopped there, the board would be left without firmware. The run then
//    unwinds, closes what it opened and ends with 128 + the signal.
//  - Second stop: the uploads still running are abandoned too (their
//    interrupt flag is set); the run unwinds as after the first.
//  - Third stop: the program ends at once with 128 + the signal (a way out
//    should anything not end).
// Without a StopSignals object (the window) no signal is caught; the
// request becomes true only through request_stop().
//
// Thread rules: stop_requested(), stop_signal() and stop_flag() may be read
// from any thread; request_stop() may be called from any thread but one
// inside a StopScope or FlashWrite (on POSIX the watcher thread, on Windows
// the console handler's thread). StopScope and FlashWrite objects are made
// and destroyed on the thread that runs the guarded code; their stop
// actions run on the requesting thread under the registry's lock, so their
// destructors wait for an action in progress, and an action must not wait
// for the guarded thread. One StopSignals object at a time, made and
// destroyed on one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>

#include "base/stop_signal_watcher.h"

namespace zalt {

// True once a signal asked the program to stop.
bool stop_requested();
// The flag behind stop_requested() (for espflash::Options::interrupt and
// miniloader::WriterSettings::interrupt).
const std::atomic<bool>& stop_flag();
// The signal that asked for the stop (SIGINT or SIGTERM), or 0.
int stop_signal();
// Flushes the standard output, says "zalt: interrupted" on the standard
// error and returns the exit status of a stopped run: 128 + stop_signal().
int report_interrupted();

// Sleeps until `until`; returns true at once when a stop is requested first.
bool sleep_unless_stopped(std::chrono::steady_clock::time_point until);

// A countdown as the sequencer shows it ("<prefix>: ", then the seconds left,
// one a line, then an empty line) that ends early, with a line end, when a
// stop is requested. Returns false when it was stopped.
bool countdown_unless_stopped(int seconds, std::string_view prefix, std::ostream& out = std::cout);

// A stop (see above), as a caught signal makes it: `signal` is SIGINT or
// SIGTERM (0: a stop that is no signal, the window's close). Records the
// request, wakes the sleepers, calls each thread's innermost scope's stop
// action and interrupts the uploads the stop rule lets go; the third call
// ends the program with 128 + the signal.
void request_stop(int signal);

// While it lives, a stop request ends the waits of the code it guards.
// `stop`, when given, is called once when the request arrives (or at once,
// on the constructing thread, when it had already arrived): it must make
// the guarded code's waits end. Scopes nest on a thread; the innermost
// one's action is the one called.
class StopScope {
 public:
  explicit StopScope(std::function<void()> stop = {});
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::function<void()> stop_;
  StopScope* outer_ = nullptr;
  bool called_ = false;
  friend void request_stop(int signal);
};

// An erase or write of a board's flash (the autopilot firmware upload, the
// ESP32 write) under the stop rule, made on the uploading thread before the
// upload opens its port. The uploader polls interrupt(), and calls
// flashing() right before the first request that erases or writes the
// flash, then looks at interrupt() once more: a stop that came before has
// set it (nothing is lost by ending there). From flashing() on, a first
// stop leaves it clear and says "finishing the upload on PORT before
// stopping; do not unplug" (on the requesting thread, as a line of the
// board the FlashWrite was made for); a second stop sets it.
class FlashWrite {
 public:
  explicit FlashWrite(std::string port, std::ostream& out = std::cout);
  ~FlashWrite();
  FlashWrite(const FlashWrite&) = delete;
  FlashWrite& operator=(const FlashWrite&) = delete;

  const std::atomic<bool>& interrupt() const { return interrupt_; }
  void flashing();
  // True when a stop came while the flash was being written and the upload
  // was let go on.
  bool finishing() const;

 private:
  std::string port_;
  std::string board_;  // the constructing thread's board (events.h)
  std::ostream& out_;
  std::atomic<bool> interrupt_{false};
  bool flashing_ = false;
  bool finishing_ = false;
  friend void request_stop(int signal);
};

// Catches SIGINT and SIGTERM while it lives and makes each a request_stop(). On POSIX the two
// signals are blocked in every thread made afterwards and taken by a watcher
// thread of its own, so no system call elsewhere is interrupted by them;
// make it before any other thread (base/stop_signal_watcher.h).
class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  base::StopSignalWatcher watcher_;
};

// Makes a write over the file-size limit (ulimit -f) fail with EFBIG, to be
// reported like any other failed write, instead of SIGXFSZ ending the
// program without a word. Nothing to do on Windows. Call it at the start of
// main.
void ignore_file_size_signal();

}  // namespace zalt
