// Test helpers for the window: a fixture that runs each test in a fresh
// working directory with a real Tk (skipped when no display is available),
// a limit on the size of written files that makes a save fail for any
// user, root included, and what a virtual board's state file holds.
//
// Thread rules: everything runs on the test's thread.
#pragma once

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "gui/gui_wrapper.h"

namespace zalt::gui::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a virtual board's state file holds for parameter `name`, as written
// there ("2.75", "100.0"), or "(not listed)".
inline std::string value_in_state(const std::string& state, const std::string& name) {
  const std::regex pattern("\"name\": \"" + name + "\", \"value\": ([^,}]+)");
  std::smatch match;
  if (!std::regex_search(state, match, pattern)) return "(not listed)";
  return match[1];
}

#ifndef _WIN32
// While it lives, the files this process writes cannot grow past `bytes`:
// a write beyond fails with EFBIG (SIGXFSZ is ignored meanwhile). Streams
// that are regular files (a captured stdout) are limited too, so print
// little while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = SIG_DFL;
};
#endif

// The eight action buttons in GuiWrapper::action_buttons()'s order: the
// five expert ones, then the three simple ones.
enum Button {
  RUN,
  DUMP_OFFSETS,
  FLASH_EXPERT,
  LOAD_PARAMETERS,
  LOAD_OFFSETS,
  BRIDGE,
  RESET,
  FLASH
};

// Each test in its own empty working directory (the settings file and the
// image discovery are relative to it), with a Tk interpreter.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      app_ = std::make_unique<TkApp>();
    } catch (const TkUnavailable& e) {
      GTEST_SKIP() << "no display: " << e.what();
    }
  }
  void TearDown() override {
    window_.reset();
    app_.reset();
  }

  // A window whose runs do nothing but record their vectors.
  GuiWrapper& open_idle(std::vector<std::string> ports = {}) {
    GuiWrapper::Config config;
    config.ports = std::move(ports);
    config.run_sequence = [](CommandSerial&) {};
    return open(std::move(config));
  }
  GuiWrapper& open(GuiWrapper::Config config = {}) {
    window_ = std::make_unique<GuiWrapper>(*app_, std::move(config));
    app_->process_pending();
    return *window_;
  }

  // A fresh interpreter (a window once built cannot be built again in the
  // same main window).
  void reopen_app() {
    window_.reset();
    app_.reset();
    app_ = std::make_unique<TkApp>();
  }

  std::string tcl(const std::vector<std::string>& words) { return app_->call(words); }
  std::string background() { return tcl({GuiWrapper::STATUS_LABEL, "cget", "-background"}); }
  // Presses one of the eight action buttons (0-4 expert, 5-7 simple).
  void press(int index) { tcl({window_->action_buttons().at(index), "invoke"}); }
  // The close request, as the window manager would send it.
  void request_close() { app_->eval("eval [wm protocol . WM_DELETE_WINDOW]"); }

  // Whether when_tcl acts on the first time its condition holds only, or
  // on every time it comes to hold again (it was false at the look before).
  enum class Times { FIRST, EVERY };
  // Calls `act` on the GUI thread when the Tcl expression `condition` holds,
  // looking every 5 ms from the event loop (a run's loop, a modal dialog's
  // or the test's own processing) until the test ends; with Times::FIRST
  // looking stops at the first act. The condition is looked at again after
  // `act`, so an act that closes what it waited for sees it come again. A
  // condition that raises an error (its window destroyed) stops looking.
  void when_tcl(const std::string& condition, std::function<void()> act,
                Times times = Times::FIRST) {
    const std::string n = std::to_string(++watches_);
    const std::string command = "::zalt_test_act_" + n, watch = "::zalt_test_watch_" + n,
                      held = "::zalt_test_held_" + n;
    app_->command(command, std::move(act));
    const std::string look = "if {[catch {expr {" + condition + "}} now]} return; ";
    app_->eval("set " + held + " 0; proc " + watch + " {} { " + look + "if {$now && !$" + held +
               "} { set " + held + " 1; " + command + "; " +
               (times == Times::FIRST ? "return" : "") + " }; " + look + "set " + held +
               " $now; after 5 " + watch + " }; after 5 " + watch);
  }

  const base::testing::WorkingScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
  std::unique_ptr<TkApp> app_;
  std::unique_ptr<GuiWrapper> window_;
  int watches_ = 0;  // when_tcl's so far
};

}  // namespace zalt::gui::testing
