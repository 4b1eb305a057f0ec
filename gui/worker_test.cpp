// The window's worker: a vector the parser rejects, the buttons and the
// posted changes while a worker runs, the idle wait, a close during a run,
// and the worker loop by itself.
#include "gui/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "gui/gui_wrapper.h"
#include "gui/testing/test_support.h"
#include "provisioning/command_serial.h"
#include "provisioning/events.h"

namespace zalt::gui::testing {
namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Running a vector

TEST_F(WindowTest, ARejectedVectorShowsTheParsersMessageAndKeepsTheWindow) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    const char* mentions;
  };
  const Case cases[] = {
      {"spin box text that is no whole number", "sys_wait_parameters_var", "2.5",
       "sys_wait_parameters"},
      {"target from the settings that is not a choice", "target_var", "mini", "target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen_app();
    std::atomic<int> runs{0};
    GuiWrapper::Config config;
    config.run_sequence = [&runs](CommandSerial&) { ++runs; };
    GuiWrapper& window = open(config);
    app_->set(c.key, c.value);
    ::testing::internal::CaptureStderr();
    press(RUN);
    ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(window.status_text(), HasSubstr(c.mentions));
    EXPECT_THAT(window.status_text(), HasSubstr("error"));
    EXPECT_THAT(window.status_text(), ::testing::Not(HasSubstr(GuiWrapper::DONE_SUFFIX)));
    EXPECT_EQ(background(), "red");
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(app_->main_window_exists());
    // The window goes on: a sound vector runs afterwards.
    app_->set(c.key, std::string(c.key) == "target_var" ? "tavik" : "3");
    press(RUN);
    EXPECT_EQ(runs, 1);
    EXPECT_NE(background(), "red");
  }
}

TEST_F(WindowTest, ButtonsAreDisabledWhileTheWorkerRunsAndPostsArriveInOrder) {
  GuiWrapper::Config config;
  std::atomic<int> run{0};
  config.run_sequence = [&run](CommandSerial&) {
    if (++run == 1) {
      for (int i = 0; i < 20; ++i) on_status_changed(EventArgs{{"step " + std::to_string(i)}});
      on_progress(EventArgs{{}, {{"done", 300}, {"total", 400}}});
      on_warning();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  };
  GuiWrapper& window = open(config);
  // Seen during the run, from the GUI thread's own event loop.
  app_->eval(
      "set ::seen {}; proc ::look {} { foreach b {" + tcl_list(window.action_buttons()) +
      "} { lappend ::seen [$b cget -state] }; lappend ::seen $::progress_var $::status_var };"
      " after 500 ::look");
  press(RUN);
  const std::string during = app_->get("seen");
  // The eight action buttons and the Boards tab's two.
  const std::size_t buttons = window.action_buttons().size();
  EXPECT_EQ(buttons, 10u);
  for (std::size_t i = 0; i < buttons; ++i) {
    EXPECT_EQ(tcl({"lindex", during, std::to_string(i)}), "disabled") << i;
  }
  EXPECT_EQ(tcl({"lindex", during, std::to_string(buttons)}), "75");
  EXPECT_EQ(tcl({"lindex", during, std::to_string(buttons + 1)}), "step 19");
  EXPECT_EQ(background(), "lightyellow");
  EXPECT_EQ(window.status_text(), std::string("step 19") + GuiWrapper::DONE_SUFFIX);
  for (const std::string& button : window.action_buttons()) {
    EXPECT_EQ(tcl({button, "cget", "-state"}), "active");
  }
  // The next run starts from the default background and an empty bar.
  app_->eval("after 300 {set ::at_start [list $::progress_var [.status cget -background]]}");
  press(DUMP_OFFSETS);
  EXPECT_EQ(tcl({"lindex", app_->get("at_start"), "0"}), "0");
  EXPECT_NE(tcl({"lindex", app_->get("at_start"), "1"}), "lightyellow");
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

TEST_F(WindowTest, WaitingForTheWorkerLeavesTheCoreIdle) {
  GuiWrapper::Config config;
  config.run_sequence = [](CommandSerial&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  };
  open(config);
  const double cpu_before = thread_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  press(DUMP_OFFSETS);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = thread_cpu_seconds() - cpu_before;
  // Processing events back to back would keep this thread on the CPU for
  // most of the wait.
  EXPECT_LT(cpu, 0.25 * wall) << cpu << " s of CPU in " << wall << " s";
}

TEST_F(WindowTest, ClosingDuringARunSavesEndsThePassesAndWaitsForTheWorker) {
  std::atomic<bool> worker_done{false};
  GuiWrapper::Config config;
  config.run_sequence = [&worker_done](CommandSerial&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    on_status_changed(EventArgs{{"after the close"}});
    worker_done = true;
  };
  GuiWrapper& window = open(config);
  app_->set("target_var", "tavik");
  app_->eval("after 200 {eval [wm protocol . WM_DELETE_WINDOW]}");
  press(BRIDGE);  // two passes unless the first succeeds
  EXPECT_TRUE(worker_done);
  EXPECT_TRUE(window.closed());
  EXPECT_FALSE(app_->main_window_exists());
  EXPECT_EQ(window.executed_vectors().size(), 1u);
  EXPECT_THAT(read_file(GuiWrapper::CONFIG_FILENAME), HasSubstr("\"target_var\": \"tavik\""));
  EXPECT_EQ(on_parameters_written.count_subscribers(), 0u);
}

// The loop by itself: the GUI thread's events go on while the job runs; a
// job that waits for the GUI thread ends once released, and the release
// comes when the window closes, before the join; what the job throws is
// printed and stays on the worker.
TEST_F(WindowTest, TheWorkerLoopReleasesAWaitingJobAndPrintsItsError) {
  struct Case {
    const char* name;
    bool waits;   // the job ends only once released
    bool throws;  // ... and then throws
    Strings order;
    std::string printed;
  };
  const Case cases[] = {
      {"a job that ends by itself", false, false, {"job ended", "released"}, ""},
      {"a job released on the close", true, true, {"released", "job ended"}, "board gone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    Strings order;
    // The window closes only under a job that waits (a job that ends by
    // itself may take long to start on a busy machine).
    app_->set("closing", "0");
    if (c.waits) app_->eval("after 100 {set ::closing 1}");
    ::testing::internal::CaptureStdout();
    run_on_worker(
        *app_,
        [&] {
          std::unique_lock lock(mutex);
          if (c.waits) changed.wait(lock, [&] { return released; });
          order.push_back("job ended");
          lock.unlock();
          if (c.throws) throw std::runtime_error("board gone");
        },
        [&] { return app_->get("closing") == "1"; }, std::chrono::milliseconds(20),
        [&] {
          {
            std::lock_guard lock(mutex);
            released = true;
            order.push_back("released");
          }
          changed.notify_all();
        });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(order, c.order);
    app_->eval("after cancel [after info]");
  }
}

}  // namespace
}  // namespace zalt::gui::testing
