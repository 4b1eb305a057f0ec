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
    previous_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("zalt-gui-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    try {
      app_ = std::make_unique<TkApp>();
    } catch (const TkUnavailable& e) {
      GTEST_SKIP() << "no display: " << e.what();
    }
  }
  void TearDown() override {
    window_.reset();
    app_.reset();
    fs::current_path(previous_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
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

  std::unique_ptr<TkApp> app_;
  std::unique_ptr<GuiWrapper> window_;
  fs::path dir_;
  fs::path previous_;
  static inline int counter_ = 0;
};

}  // namespace zalt::gui::testing
