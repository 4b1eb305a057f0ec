// A thin layer over the Tcl/Tk C API: one Tcl interpreter with Tk loaded,
// scripts evaluated as word lists (no quoting), Tcl variables, commands
// backed by C++ callables, event processing, and a post box through which
// other threads hand work to the interpreter's thread.
//
// Thread rules:
//  - A TkApp belongs to the thread that created it (the GUI thread). Every
//    member except post() must be called on that thread; Tcl and Tk are
//    touched nowhere else.
//  - post() may be called on any thread while the TkApp exists. The work
//    is queued under the post box's own lock and the GUI thread is woken
//    (a Tcl thread event plus an alert); the GUI thread runs the posted
//    work in posting order while it processes events, or when
//    run_posted() is called. No lock is held while posted work runs.
#pragma once

#include <tcl.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zalt::gui {

// A Tcl error; what() is the interpreter's result text.
class TclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Tk could not start (no display, no Tk library scripts).
class TkUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TkApp {
 public:
  // Creates the interpreter and loads Tk (which creates the main window
  // "."). Throws TkUnavailable when Tk cannot start.
  TkApp();
  ~TkApp();
  TkApp(const TkApp&) = delete;
  TkApp& operator=(const TkApp&) = delete;

  Tcl_Interp* interp() const { return interp_; }

  // Evaluates one command given as its words; returns the result. Throws
  // TclError.
  std::string call(const std::vector<std::string>& words);
  // Evaluates a script. Throws TclError.
  std::string eval(const std::string& script);

  // A global variable's value; empty text when it does not exist.
  std::string get(const std::string& name) const;
  void set(const std::string& name, const std::string& value);

  // Creates the Tcl command `name` that calls `action`. An exception that
  // escapes `action` becomes the command's Tcl error. `action` lives until
  // the command is removed (remove_command, a new command of the same name,
  // or the interpreter's end).
  void command(const std::string& name, std::function<void()> action);
  // Removes the Tcl command `name` and releases its action; nothing when
  // there is no such command.
  void remove_command(const std::string& name);

  // Processes every pending event and idle task, without waiting.
  void process_pending();
  // Waits for one event for at most `timeout`, handles what arrived, then
  // processes the rest that is pending.
  void wait_and_process(std::chrono::milliseconds timeout);

  // True while the main window "." exists.
  bool main_window_exists() const;

  // Hands `work` to the GUI thread (see the thread rules above).
  void post(std::function<void()> work);
  // Runs the posted work that is still waiting, in posting order.
  void run_posted();

 private:
  struct PostBox;
  static int on_thread_event(Tcl_Event* event, int flags);
  static int delete_our_events(Tcl_Event* event, ClientData box);

  Tcl_Interp* interp_ = nullptr;
  Tcl_ThreadId thread_{};
  std::shared_ptr<PostBox> box_;
};

// A Tcl list of words (for widget options that take a list).
std::string tcl_list(const std::vector<std::string>& words);

}  // namespace zalt::gui
