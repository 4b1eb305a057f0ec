// Stopping the command-line mode on SIGINT and SIGTERM (on Windows: Ctrl+C,
// Ctrl+Break, the console window closed).
//
// StopSignals, made once by the command-line mode's main routine, turns the
// first such signal into a stop request: stop_requested() becomes true and
// stop_signal() tells which signal it was. What happens then depends on what
// the program is doing:
//  - Inside a StopScope the code ends on its own: it looks at the request
//    (the ESP32 flasher and the firmware writer poll stop_flag() at least
//    every 50 ms; countdowns wait with sleep_unless_stopped()), or the
//    scope's stop action ends its waits (Messenger::stop for an autopilot
//    session). The run then unwinds, closes what it opened and ends with
//    128 + the signal. Scopes nest per thread: when several threads work
//    (one per board), each thread's innermost scope's action is called, and
//    a thread outside every scope sees the request before its next step.
//  - When no thread is inside a scope (a session being opened, the ports being listed,
//    between steps) nothing is left half done by ending at once, so the
//    program ends at once with 128 + the signal; the system closes the port.
//  - A second signal ends the program at once.
// Without a StopSignals object (the window) no signal is caught and the
// request never becomes true; scopes then cost nothing.
//
// Thread rules: stop_requested(), stop_signal() and stop_flag() may be read
// from any thread. StopScope objects are made and destroyed on the thread
// that runs the guarded code; their stop action runs on the signal thread
// (the watcher thread on POSIX, the console handler's thread on Windows)
// under the registry's lock, so a scope's destructor waits for an action in
// progress, and the action must not wait for the guarded thread. One
// StopSignals object at a time, made and destroyed on one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <ostream>
#include <string_view>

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

// What a caught signal does (called on the signal thread): records the
// request, calls each thread's innermost scope's stop action, or ends the
// program with 128 + the signal when no scope lives or a stop was already
// requested.
void handle_stop_signal(int signal);

// While it lives, a stop request is honoured by the code it guards instead
// of ending the program. `stop`, when given, is called once when the request
// arrives (or at once, on the constructing thread, when it had already
// arrived): it must make the guarded code's waits end. Scopes nest on a
// thread; the innermost one's action is the one called.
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
  friend void handle_stop_signal(int signal);
};

// Catches SIGINT and SIGTERM while it lives (see above). On POSIX the two
// signals are blocked in every thread made afterwards and taken by a watcher
// thread of its own, so no system call elsewhere is interrupted by them;
// make it before any other thread.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
};

// Makes a write over the file-size limit (ulimit -f) fail with EFBIG, to be
// reported like any other failed write, instead of SIGXFSZ ending the
// program without a word. Nothing to do on Windows. Call it at the start of
// main.
void ignore_file_size_signal();

}  // namespace zalt
