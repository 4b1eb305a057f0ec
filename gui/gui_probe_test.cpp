// Probes of the window's responsiveness: they print figures and assert
// nothing about time. A paced 1 MiB ESP32 flash through the window against
// zalt-board (ROM loader only, bytes paced at the line rate): the longest
// gap between event-loop passes, and the GUI thread's CPU share while the
// worker waits on the board.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <iostream>
#include <random>

#include "gui/testing/test_support.h"
#include "sim/testing/board_process.h"

namespace zalt::gui::testing {
namespace {

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

class GuiProbe : public WindowTest {};

TEST_F(GuiProbe, PacedEspFlashKeepsTheWindowResponsive) {
  // 1 MiB that deflates to about half: the wire carries ~0.5 MiB.
  std::string image(1 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : image) c = static_cast<char>('a' + random() % 16);
  write_file("esp32.bin", image);

  for (const bool ticking : {true, false}) {
    sim::testing::BoardProcess board({"--esp-only", "--baud", "115200"});
    GuiWrapper::Config config;
    config.ports = {board.port()};
    GuiWrapper& window = open(config);
    if (ticking) {
      // A timer every 2 ms notes the longest time between two of its runs:
      // timers run on every pass of the event loop.
      app_->eval(
          "set ::last [clock microseconds]; set ::gap 0; set ::ticking 1;"
          "proc ::tick {} { set now [clock microseconds];"
          " if {$now - $::last > $::gap} { set ::gap [expr {$now - $::last}] };"
          " set ::last $now; if {$::ticking} { after 2 ::tick } }; after 2 ::tick");
    }
    ::testing::internal::CaptureStdout();
    const double cpu_before = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const bool open = window._execute_sequence(
        {"zalt", "--esp_baudrate", "921600", "--esp_firmware", (dir_ / "esp32.bin").string()});
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = thread_cpu_seconds() - cpu_before;
    const std::string console = ::testing::internal::GetCapturedStdout();
    app_->set("ticking", "0");
    ASSERT_TRUE(open);
    EXPECT_EQ(on_esp_write_success.count_calls(), 1u) << console;
    EXPECT_EQ(app_->get(GuiWrapper::PROGRESS_VAR), "100");
    if (ticking) {
      std::cout << "paced 1 MiB ESP32 flash: " << wall << " s; longest gap between event-loop "
                << "passes: " << std::stod(app_->get("gap")) / 1000.0 << " ms (goal < 50 ms)\n";
    } else {
      std::cout << "GUI thread CPU while the worker flashes a paced board: " << cpu << " s in "
                << wall << " s = " << 100.0 * cpu / wall << " % of one core (goal < 5 %)\n";
    }
    reopen_app();
  }
}

TEST_F(GuiProbe, WindowBuiltAndMappedInAnEmptyTree) {
  const auto start = std::chrono::steady_clock::now();
  reopen_app();
  const auto tk = std::chrono::steady_clock::now();
  window_ = std::make_unique<GuiWrapper>(*app_);
  const auto built = std::chrono::steady_clock::now();
  while (tcl({"winfo", "viewable", GuiWrapper::NOTEBOOK}) != "1") {
    app_->wait_and_process(std::chrono::milliseconds(1));
  }
  const auto mapped = std::chrono::steady_clock::now();
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::cout << "Tk started " << ms(start, tk) << " ms, window built " << ms(tk, built)
            << " ms, mapped " << ms(built, mapped) << " ms; total " << ms(start, mapped)
            << " ms (goal < 300 ms)\n";
}

}  // namespace
}  // namespace zalt::gui::testing
