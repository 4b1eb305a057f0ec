// The window built in a real Tk and driven through Tk itself: buttons
// invoked, variables set, status text, colours and widget states read.
#include "gui/gui_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <map>
#include <thread>

#include "gui/testing/test_support.h"
#include "provisioning/command_serial.h"
#include "provisioning/events.h"
#include "sim/testing/board_process.h"

namespace zalt::gui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Positions in GuiWrapper::action_buttons(), so press() and the indexing below reach the right
// widget. The first five follow the expert rows' order, and BRIDGE, RESET and FLASH are the simple
// tab's buttons from top to bottom. The Boards tab's two buttons come after FLASH and have no name
// here.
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

using Strings = std::vector<std::string>;

// try_append_sys_arg skips a different value for each kind of variable. A text variable is skipped
// only when empty, so "0" is passed on as a file name. An integer variable is skipped only at 0,
// so -5 is appended. A boolean variable appends the bare option when it holds 1.
TEST_F(WindowTest, AppendRuleFollowsTheVariableKind) {
  GuiWrapper& window = open_idle();
  struct Case {
    const char* key;  // a text, an integer and a boolean variable
    const char* holds;
    Strings appended;
  };
  // Each case's key is set through Tcl, then read back by the wrapper's Variable. The option is
  // always "--x", so only the kind of variable and the held text decide the outcome.
  const Case cases[] = {
      {"tr_write_parameters_var", "", {}},
      {"tr_write_parameters_var", "0", {"--x", "0"}},
      {"tr_write_parameters_var", "a b.properties", {"--x", "a b.properties"}},
      {"tr_baudrate_var", "0", {}},
      {"tr_baudrate_var", "57600", {"--x", "57600"}},
      {"tr_baudrate_var", "-5", {"--x", "-5"}},
      {"erase_var", "1", {"--x"}},
      {"erase_var", "0", {}},
  };
  for (const Case& c : cases) {
    app_->set(c.key, c.holds);
    Strings argv;
    // A fresh vector for each case, so an appended pair can only come from that case.
    GuiWrapper::try_append_sys_arg(argv, "--x", window.var(c.key));
    EXPECT_EQ(argv, c.appended) << c.key << " holding \"" << c.holds << "\"";
  }
}

// Every expert button composes exactly one vector, with its options in a fixed order after the
// program's name. After the run, the status ends in DONE_SUFFIX and every action button, the
// Boards tab's included, reads "active" again.
TEST_F(WindowTest, EachButtonComposesItsVector) {
  struct Case {
    const char* name;
    Button button;
    std::map<std::string, std::string> variables;
    Strings options;  // after the program's name
  };
  // All seventeen window variables hold something other than empty text, 0 or false. Each button
  // therefore shows which options it takes and which it ignores.
  const std::map<std::string, std::string> everything = {
      {"target_var", "tavik"},
      {"tr_baudrate_var", "57600"},
      {"esp_baudrate_var", "115200"},
      {"bootloader_var", "b.bin"},
      {"parttable_var", "p.bin"},
      {"firmware_var", "f.bin"},
      {"tr_firmware_var", "ap.bin"},
      {"erase_var", "1"},
      {"tr_dump_parameters_var", "1"},
      {"tr_write_parameters_var", "w.properties"},
      {"tr_esp_reset_bootloader_var", "1"},
      {"tr_reset_bootloader_var", "1"},
      {"sys_wait_parameters_var", "3"},
      {"sys_wait_esp_boot_var", "7"},
      {"tr_dump_offset_values_var", "1"},
      {"tr_write_offset_values_var", "1"},
      {"esp_read_mac_var", "1"},
  };
  // The map is iterated alphabetically, but the expected RUN vector follows the variables' own
  // order. Order therefore comes from the composing code, not from how the test sets them.
  // FLASH_EXPERT always adds --tr_esp_reset_bootloader, even with nothing set. LOAD_PARAMETERS
  // with no file still runs, with the bare program name.
  const Case cases[] = {
      {"run, everything set",
       RUN,
       everything,
       {"--target",
        "tavik",
        "--tr_baudrate",
        "57600",
        "--esp_baudrate",
        "115200",
        "--esp_bootloader",
        "b.bin",
        "--esp_parttable",
        "p.bin",
        "--esp_firmware",
        "f.bin",
        "--tr_firmware",
        "ap.bin",
        "--esp_erase",
        "--tr_dump_parameters",
        "--tr_write_parameters",
        "w.properties",
        "--tr_esp_reset_bootloader",
        "--tr_reset_bootloader",
        "--sys_wait_parameters",
        "3",
        "--sys_wait_esp_boot",
        "7",
        "--tr_dump_offset_values",
        "--tr_write_offset_values",
        "--esp_read_mac"}},
      {"run, a target and both baud rates at 0",
       RUN,
       {{"target_var", "common"}, {"sys_wait_parameters_var", ""}, {"sys_wait_esp_boot_var", ""}},
       {"--target", "common"}},
      {"dump offsets", DUMP_OFFSETS, everything, {"--tr_dump_offset_values"}},
      {"load offsets", LOAD_OFFSETS, everything, {"--tr_write_offset_values"}},
      {"load parameters, a file",
       LOAD_PARAMETERS,
       everything,
       {"--tr_write_parameters", "w.properties"}},
      {"load parameters, a file named 0",
       LOAD_PARAMETERS,
       {{"tr_write_parameters_var", "0"}},
       {"--tr_write_parameters", "0"}},
      {"load parameters, no file", LOAD_PARAMETERS, {}, {}},
      {"flash ESP32, expert",
       FLASH_EXPERT,
       everything,
       {"--esp_baudrate", "115200", "--esp_bootloader", "b.bin", "--esp_parttable", "p.bin",
        "--esp_firmware", "f.bin", "--esp_erase", "--tr_esp_reset_bootloader"}},
      {"flash ESP32, expert, nothing set", FLASH_EXPERT, {}, {"--tr_esp_reset_bootloader"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new interpreter per case, so no variable, status or button state is carried over from the
    // case before.
    reopen_app();
    GuiWrapper& window = open_idle();
    // Values are set after the window is open, so they override whatever the settings file
    // restored.
    for (const auto& [key, value] : c.variables) app_->set(key, value);
    press(c.button);
    Strings expected{"zalt"};
    expected.insert(expected.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(window.executed_vectors().size(), 1u);
    EXPECT_EQ(window.executed_vectors()[0], expected);
    // The composed vectors have no run_sequence set here, so the default sequencer runs. Only the
    // suffix of the status text matters to the outcome.
    EXPECT_EQ(window.status_text(), std::string("Zalt") + GuiWrapper::DONE_SUFFIX);
    for (const std::string& button : window.action_buttons()) {
      EXPECT_EQ(tcl({button, "cget", "-state"}), "active") << button;
    }
  }
}

// No settings file exists on first start, so text variables are empty and integers are 0. The two
// timeout spin boxes turn their empty variables into their lowest values, 2 and 6. Those are the
// only options RUN then passes.
TEST_F(WindowTest, FirstStartShowsInitialValuesAndRunPassesOnlyTheSpinBoxes) {
  // Tk's spin box puts its lowest value into an empty variable.
  GuiWrapper& window = open_idle();
  EXPECT_EQ(app_->get("target_var"), "");
  EXPECT_EQ(app_->get("tr_baudrate_var"), "0");
  EXPECT_EQ(app_->get("esp_baudrate_var"), "0");
  // Row 7 is "ESP Baudrate". Its menu button shows the variable's 0, not the first menu entry.
  EXPECT_EQ(tcl({".nb.expert.r7.menu", "cget", "-text"}), "0");
  EXPECT_EQ(app_->get("firmware_var"), "");
  // The notebook opens on the simple tab.
  EXPECT_EQ(tcl({GuiWrapper::NOTEBOOK, "select"}), GuiWrapper::SIMPLE_TAB);
  press(RUN);
  EXPECT_THAT(window.executed_vectors().at(0),
              ElementsAre("zalt", "--sys_wait_parameters", "2", "--sys_wait_esp_boot", "6"));
}

// Ports given at start are appended after the options, one "--port" pair each, in the order given.
TEST_F(WindowTest, PortsNamedAtStartFollowEveryVector) {
  GuiWrapper& window = open_idle({"/dev/board-a", "/dev/board-b"});
  press(DUMP_OFFSETS);
  EXPECT_THAT(window.executed_vectors().at(0),
              ElementsAre("zalt", "--tr_dump_offset_values", "--port", "/dev/board-a", "--port",
                          "/dev/board-b"));
}

// Expert row N is the widget ".nb.expert.rN", gridded at grid row N. When a row is a Frame, its
// caption lives in the child ".title". Any other row shows the caption on the widget itself.
TEST_F(WindowTest, ExpertTabHoldsTwentyTwoRowsInOrder) {
  open_idle();
  const Strings captions = {"Target",
                            "Write ESP bootloader:",
                            "Write ESP partition table:",
                            "Write ESP firmware:",
                            "STM (Autopilot) firmware:",
                            "ESP erase",
                            "ESP read MAC",
                            "ESP Baudrate",
                            "STM (AP) Baudrate",
                            "Load parameters from AP",
                            "Upload parameters to AP",
                            "Reset ESP to bootloader",
                            "Reset STM (AP) to bootloader",
                            "Parameters writing timeout",
                            "ESP bootloader timeout",
                            "Dump offset values",
                            "Write offset values",
                            "Run (whole sequence)",
                            "Dump offsets (ignore the rest)",
                            "Flash ESP32 (ignore the rest)",
                            "Load parameters (ignore the rest)",
                            "Load offsets (ignore the rest)"};
  Strings seen;
  for (std::size_t row = 0; row < captions.size(); ++row) {
    const std::string path = ".nb.expert.r" + std::to_string(row);
    const std::string klass = tcl({"winfo", "class", path});
    seen.push_back(tcl({klass == "Frame" ? path + ".title" : path, "cget", "-text"}));
    // `grid info` returns a dict; its -row entry must equal the row's number.
    EXPECT_EQ(tcl({"dict", "get", tcl({"grid", "info", path}), "-row"}), std::to_string(row));
  }
  EXPECT_EQ(seen, captions);
  // Both baud-rate menus list the seventeen choices, 115200 twice.
  Strings choices;
  // "index end" is the last entry's index, 16 for seventeen entries. The loop below therefore runs
  // from 0 through 16 inclusive.
  const int last = std::stoi(tcl({".nb.expert.r7.menu.menu", "index", "end"}));
  for (int i = 0; i <= last; ++i) {
    choices.push_back(tcl({".nb.expert.r7.menu.menu", "entrycget", std::to_string(i), "-label"}));
  }
  EXPECT_THAT(choices, ElementsAre("115200", "110", "300", "600", "1200", "2400", "4800", "9600",
                                   "14400", "19200", "38400", "57600", "115200", "128000", "256000",
                                   "500000", "1000000"));
  Strings simple;
  // BRIDGE through FLASH are consecutive enum values, so this reads the three simple buttons in
  // order.
  for (int i = BRIDGE; i <= FLASH; ++i) {
    simple.push_back(tcl({window_->action_buttons()[i], "cget", "-text"}));
  }
  EXPECT_THAT(simple,
              ElementsAre("Transfer the board into bridge mode", "Reset AP board", "Flash ESP32"));
}

// ---------------------------------------------------------------------------
// Settings

TEST_F(WindowTest, SettingsAreRestoredAndSavedInTheirWrittenForm) {
  // 200 000 opening brackets. Such a file must restore the defaults like any other unreadable
  // file, and the window must still open.
  const std::string deep(200000, '[');
  struct Case {
    const char* name;
    const char* file;  // nullptr: no settings file
    std::map<std::string, std::string> restored;
    Strings saved_lines;  // lines expected in the saved file
    Strings absent;       // texts the saved file must not hold
  };
  // Missing, invalid, non-object and over-nested files all restore defaults. A partial file sets
  // only its keys, and an unknown key is dropped on save. A value of the wrong JSON type falls
  // back to its default: "57600" is a string, so it does not count as the integer 57600. Non-ASCII
  // text is restored as UTF-8 and saved back in the same escaped form.
  const Case cases[] = {
      {"missing file",
       nullptr,
       {{"target_var", ""}, {"tr_baudrate_var", "0"}, {"erase_var", "0"}},
       {"    \"target_var\": \"\",", "    \"tr_baudrate_var\": 0,", "    \"erase_var\": false,"},
       {}},
      {"partial file",
       R"({"target_var": "tavik", "erase_var": true, "tr_baudrate_var": 57600})",
       {{"target_var", "tavik"},
        {"erase_var", "1"},
        {"tr_baudrate_var", "57600"},
        {"esp_baudrate_var", "0"},
        {"firmware_var", ""}},
       {"    \"target_var\": \"tavik\",", "    \"tr_baudrate_var\": 57600,",
        "    \"erase_var\": true,"},
       {}},
      {"invalid JSON", R"({"target_var": "tavik",)", {{"target_var", ""}}, {}, {}},
      {"not an object", R"(["target_var", "tavik"])", {{"target_var", ""}}, {}, {}},
      {"nested 200 000 deep", deep.c_str(), {{"target_var", ""}, {"tr_baudrate_var", "0"}}, {}, {}},
      {"extra key",
       R"({"colour": "blue", "target_var": "common"})",
       {{"target_var", "common"}},
       {"    \"target_var\": \"common\","},
       {"colour"}},
      {"non-ASCII path",
       R"({"firmware_var": "/tmp/\u00e9t\u00e9/\ud83d\ude80.bin"})",
       {{"firmware_var", "/tmp/\xc3\xa9t\xc3\xa9/\xf0\x9f\x9a\x80.bin"}},
       {"    \"firmware_var\": \"/tmp/\\u00e9t\\u00e9/\\ud83d\\ude80.bin\","},
       {}},
      {"wrong JSON types",
       R"({"tr_baudrate_var": "57600", "erase_var": 1, "target_var": 5})",
       {{"tr_baudrate_var", "0"}, {"erase_var", "0"}, {"target_var", ""}},
       {"    \"tr_baudrate_var\": 0,", "    \"erase_var\": false,"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen_app();
    // Removed first, so one case's saved file cannot become the next case's input.
    fs::remove(GuiWrapper::CONFIG_FILENAME);
    if (c.file) write_file(GuiWrapper::CONFIG_FILENAME, c.file);
    open_idle();
    for (const auto& [key, value] : c.restored) EXPECT_EQ(app_->get(key), value) << key;
    // The close request saves the settings before it destroys the window.
    request_close();
    EXPECT_FALSE(app_->main_window_exists());
    EXPECT_TRUE(window_->closed());
    const std::string saved = read_file(GuiWrapper::CONFIG_FILENAME);
    // target_var is the first of the variables, so it opens the saved object after a four-space
    // indent.
    EXPECT_THAT(saved, StartsWith("{\n    \"target_var\": "));
    EXPECT_EQ(saved.back(), '}');
    for (const std::string& line : c.saved_lines) EXPECT_THAT(saved, HasSubstr(line + "\n"));
    for (const std::string& text : c.absent) EXPECT_THAT(saved, ::testing::Not(HasSubstr(text)));
    // Every saved byte is below 0x80, so non-ASCII text can only appear escaped.
    for (char ch : saved) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
    // What was saved comes back unchanged.
    reopen_app();
    open_idle();
    for (const auto& [key, value] : c.restored) EXPECT_EQ(app_->get(key), value) << key;
  }
}

// The save happens before the destroy, and a failed save stops the close. The window, the closed()
// flag and the earlier file all stay as they were.
TEST_F(WindowTest, AFailedSaveKeepsTheWindowAndTheEarlierFileAndSaysSoOnRed) {
  write_file(GuiWrapper::CONFIG_FILENAME, R"({"target_var": "tavik"})");
  open_idle();
  app_->set("target_var", "common");
  // The settings outgrow what this process may write.
  app_->set("tr_write_parameters_var", std::string(5000, 'p'));
  ::testing::internal::CaptureStdout();
  {
    // The limit holds only inside this block, so it applies to the first close request alone.
    FileSizeLimit limit(4096);
    request_close();
  }
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, HasSubstr("Could not save the settings"));
  EXPECT_TRUE(app_->main_window_exists());
  EXPECT_FALSE(window_->closed());
  // Started from the desktop there is no console: the window says it too.
  EXPECT_THAT(window_->status_text(), StartsWith("Could not save the settings: "));
  EXPECT_EQ(background(), "red");
  // The earlier content survives byte for byte, so the failed write did not truncate or partly
  // replace the file.
  EXPECT_EQ(read_file(GuiWrapper::CONFIG_FILENAME), R"({"target_var": "tavik"})");
  // Once the obstacle is gone, the next close request saves and closes.
  request_close();
  EXPECT_FALSE(app_->main_window_exists());
  EXPECT_THAT(read_file(GuiWrapper::CONFIG_FILENAME), HasSubstr("\"target_var\": \"common\""));
}

// Row 3's reset button empties the firmware field. Its choose button opens a file dialog, and
// cancelling that dialog also empties the field instead of keeping the old path.
TEST_F(WindowTest, FileFieldsResetAndACancelledDialogEmptiesTheField) {
  open_idle();
  app_->set("firmware_var", "/images/esp32.bin");
  tcl({".nb.expert.r3.reset", "invoke"});
  EXPECT_EQ(app_->get("firmware_var"), "");
  app_->set("firmware_var", "/images/esp32.bin");
  // Presses the open dialog's "Cancel" once the dialog is up.
  app_->eval(
      "proc ::cancel_dialog {w} { foreach c [winfo children $w] {"
      " if {[winfo class $c] in {Button TButton} && [$c cget -text] eq {Cancel}} {"
      " $c invoke; return 1 }; if {[::cancel_dialog $c]} { return 1 } }; return 0 };"
      "proc ::try_cancel {} { if {![::cancel_dialog .]} { after 50 ::try_cancel } };"
      "after 100 ::try_cancel");
  tcl({".nb.expert.r3.choose", "invoke"});
  EXPECT_EQ(app_->get("firmware_var"), "");
}

// ---------------------------------------------------------------------------
// Default images

TEST_F(WindowTest, DiscoveryFillsOnlyEmptyFields) {
  // Images are placed at different depths below the working directory, so the search has to
  // descend into subdirectories.
  write_file("deep/er/partition-table.bin", "p");
  write_file("deep/esp32.bin", "f");
  write_file("bootloader.bin", "b");
  write_file(GuiWrapper::CONFIG_FILENAME, R"({"bootloader_var": "/gone/bootloader.bin"})");
  open_idle();
  // bootloader_var was restored from the settings. It keeps its value even though the file is not
  // there, because discovery fills only empty fields.
  EXPECT_EQ(app_->get("bootloader_var"), "/gone/bootloader.bin");
  // Discovered paths are absolute, under the test's directory.
  EXPECT_EQ(app_->get("parttable_var"), (dir_ / "deep/er/partition-table.bin").string());
  EXPECT_EQ(app_->get("firmware_var"), (dir_ / "deep/esp32.bin").string());
}

// Only a bootloader can be found, so FLASH stops before composing anything. It reports in red, and
// the buttons are never disabled.
TEST_F(WindowTest, FlashWithoutImagesRunsNothing) {
  write_file("only/bootloader.bin", "b");
  GuiWrapper& window = open_idle();
  // Records the buttons' states whenever the status changes on the GUI thread.
  Strings states;
  // No worker starts in this case, so the subscriber runs on the GUI thread and may query Tk
  // directly.
  auto probe = on_status_changed.add_subscriber([&](const EventArgs&) {
    states.push_back(tcl({window.action_buttons()[FLASH], "cget", "-state"}));
  });
  press(FLASH);
  on_status_changed.remove_subscriber(probe);
  EXPECT_EQ(window.status_text(), "Failed to find firwmare files");
  EXPECT_EQ(background(), "red");
  EXPECT_TRUE(window.executed_vectors().empty());
  EXPECT_THAT(states, ::testing::Each("normal"));
  // The bootloader found by the search stays filled, even though the other two searches found
  // nothing.
  EXPECT_EQ(app_->get("bootloader_var"), (dir_ / "only/bootloader.bin").string());
}

// ---------------------------------------------------------------------------
// Running a vector

TEST_F(WindowTest, ARejectedVectorShowsTheParsersMessageAndKeepsTheWindow) {
  // A vector the option parser rejects never reaches the sequencer. The parser's message, naming
  // the option and saying "error", goes to the red status line without DONE_SUFFIX.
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
    // Atomic because run_sequence runs on the worker thread while the test reads it on this one.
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
    // A sound run starts from the default background, so the earlier red does not persist.
    EXPECT_NE(background(), "red");
  }
}

// The first run posts twenty status texts, a progress of 300 of 400 and a warning, then sleeps 800
// ms. The probe scheduled at 500 ms therefore fires while the worker is still running.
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
  // 300 done of 400 total gives 75 percent on the bar.
  EXPECT_EQ(tcl({"lindex", during, std::to_string(buttons)}), "75");
  // Posts are applied in posting order, so the last of the twenty texts, "step 19", is the one
  // showing.
  EXPECT_EQ(tcl({"lindex", during, std::to_string(buttons + 1)}), "step 19");
  // The warning posted by the worker leaves the background light yellow after the run.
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

// CPU time of the calling thread only, as seconds plus nanoseconds. Called on the GUI thread, it
// excludes the worker and any other thread of the process.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The worker only sleeps for 1.5 s. The GUI thread's own CPU time must stay under a quarter of the
// wall time, which shows it waits for events between passes instead of polling.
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

// A close request arrives 200 ms into a run whose worker sleeps 700 ms. press returns only after
// the worker has ended. The settings are saved, and the bridge procedure stops after its first
// vector instead of trying the second baud rate.
TEST_F(WindowTest, ClosingDuringARunSavesEndsThePassesAndWaitsForTheWorker) {
  std::atomic<bool> worker_done{false};
  GuiWrapper::Config config;
  config.run_sequence = [&worker_done](CommandSerial&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // This status change comes from the worker after the window is gone.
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
  // The bridge procedure's listener is removed even though its run was cut short by the close.
  EXPECT_EQ(on_parameters_written.count_subscribers(), 0u);
}

// The window object may go before its interpreter: nothing that calls back
// into it stays behind (the interpreter's end destroys "." and runs its
// <Destroy> bindings; AddressSanitizer sees any write into the freed
// object).
TEST_F(WindowTest, NothingThatCallsTheWindowOutlivesIt) {
  // The window is built either fully or until a Tcl error part-way. In both cases, destroying the
  // object must leave no command, binding or close handler that points at it.
  struct Case {
    const char* name;
    const char* before;  // script run before the window is built
    bool builds;
  };
  const Case cases[] = {
      {"built, then destroyed", "", true},
      {"building fails half-way", "rename checkbutton {}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen_app();
    // Deleting the checkbutton command makes building throw TclError part-way through.
    app_->eval(c.before);
    if (c.builds) {
      open_idle();
    } else {
      EXPECT_THROW(open_idle(), TclError);
    }
    // The expert tab's buttons stand; the window object is gone.
    EXPECT_EQ(tcl({"winfo", "exists", ".nb.simple.b0"}), c.builds ? "1" : "0");
    window_.reset();
    // Commands made by new_command are named with this prefix. None may remain once the object is
    // gone.
    EXPECT_EQ(tcl({"info", "commands", "zalt_action*"}), "");
    EXPECT_EQ(tcl({"bind", "."}), "");
    EXPECT_EQ(tcl({"wm", "protocol", ".", "WM_DELETE_WINDOW"}), "");
    // Ending the interpreter destroys "." and runs whatever <Destroy> bindings remain.
    app_.reset();
  }
}

// ---------------------------------------------------------------------------
// Simple mode against the virtual board

class SimpleModeTest : public WindowTest {
 protected:
  // Every run of this window is limited to the one given port.
  GuiWrapper& open_on(const std::string& port) {
    GuiWrapper::Config config;
    config.ports = {port};
    return open(config);
  }
};

TEST_F(SimpleModeTest, BridgeResetAndFlashOnTheVirtualBoard) {
  const std::string state = (dir_ / "board.json").string();
  // A state file records what the virtual board ends up holding. A 0.2 s boot time keeps the
  // bridge's start short.
  sim::testing::BoardProcess board({"--state", state, "--boot-time", "0.2"});
  write_file("images/bootloader.bin", std::string(3000, 'b'));
  write_file("images/partition-table.bin", std::string(3072, 'p'));
  std::string firmware(64 * 1024, '\0');
  // Bytes follow i * 7 % 251, so the 64 KiB image varies rather than repeating one value.
  for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<char>(i * 7 % 251);
  write_file("images/esp32.bin", firmware);
  GuiWrapper& window = open_on(board.port());

  ::testing::internal::CaptureStdout();
  press(BRIDGE);
  // The bridge succeeded at 57600, the first baud rate tried, so no second vector was composed.
  EXPECT_EQ(window.executed_vectors().size(), 1u);  // the first baud rate did it
  EXPECT_THAT(window.executed_vectors().back(),
              ElementsAre("zalt", "--target", "common", "--tr_esp_transfer_bridge_state",
                          "--tr_baudrate", "57600", "--port", board.port()));
  EXPECT_EQ(background(), "lightgreen");
  EXPECT_THAT(window.status_text(), HasSubstr(GuiWrapper::DONE_SUFFIX));

  press(RESET);
  EXPECT_EQ(window.executed_vectors().size(), 2u);
  EXPECT_EQ(background(), "lightgreen");
  // 600 ms comfortably covers the board's 0.2 s boot, so the bridge is up before flashing.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the board boots its bridge

  press(FLASH);
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, HasSubstr("on_parameters_written"));
  // The flash added exactly one vector to the two from bridge and reset.
  ASSERT_EQ(window.executed_vectors().size(), 3u) << console;
  EXPECT_EQ(background(), "lightgreen") << console;
  EXPECT_EQ(app_->get(GuiWrapper::PROGRESS_VAR), "100");
  board.stop();
  const std::string saved = sim::testing::readText(state);
  EXPECT_NE(saved.find("\"mode\": \"bridge\""), std::string::npos);
  EXPECT_NE(saved.find("\"name\": \"BoardTavikMini_modules_uMux\", \"value\": 2.0"),
            std::string::npos);
  // A 64 KiB region written at offset 65536, matching the firmware image's size.
  EXPECT_NE(saved.find("{\"offset\": 65536, \"length\": 65536"), std::string::npos);
}

TEST_F(SimpleModeTest, AutopilotFirmwareUploadFillsTheProgressBar) {
  const std::string state = (dir_ / "board.json").string();
  sim::testing::BoardProcess board(
      {"--state", state, "--boot-time", "0.2", "--erase-time", "0.05"});
  std::string firmware(20000, '\0');
  for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<char>(i % 253);
  write_file("ap.bin", firmware);
  GuiWrapper& window = open_on(board.port());
  // Records the bar whenever the GUI thread applies a posted change.
  app_->eval(
      "set ::bar {}; trace add variable ::progress_var write "
      "{apply {{args} {lappend ::bar $::progress_var}}}");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(window._execute_sequence(
      {"zalt", "--tr_reset_bootloader", "--tr_firmware", (dir_ / "ap.bin").string()}));
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, HasSubstr("Completed: "));  // the console line stays
  const std::string bar = app_->get("bar");
  EXPECT_EQ(tcl({"lindex", bar, "0"}), "0");  // reset at the start of the run
  EXPECT_EQ(tcl({"lindex", bar, "end"}), "100") << console;
  // More than three entries means the bar received intermediate values, not only its start and
  // end.
  EXPECT_GT(std::stoi(tcl({"llength", bar})), 3);
  board.stop();
  // The board received the whole 20000-byte image.
  EXPECT_NE(sim::testing::readText(state).find("\"image_size\": 20000"), std::string::npos);
}

// The port does not exist, so every procedure fails. Each one still composes its vectors, ends in
// red and removes its own outcome listener.
TEST_F(SimpleModeTest, ProceduresThatFindNoBoardEndOnRed) {
  write_file("bootloader.bin", "b");
  write_file("partition-table.bin", "p");
  write_file("esp32.bin", "f");
  const std::string nowhere = (dir_ / "no-such-port").string();
  GuiWrapper& window = open_on(nowhere);
  ::testing::internal::CaptureStdout();

  press(RESET);
  // Reset composes two vectors. The second passes both TR standard baud rates in one vector.
  ASSERT_EQ(window.executed_vectors().size(), 2u);
  EXPECT_THAT(window.executed_vectors()[1],
              ElementsAre("zalt", "--tr_reset", "--tr_baudrate", "57600", "--tr_baudrate", "115200",
                          "--port", nowhere));
  EXPECT_EQ(background(), "red");
  EXPECT_THAT(window.status_text(), HasSubstr(GuiWrapper::DONE_SUFFIX));

  press(FLASH);
  ASSERT_EQ(window.executed_vectors().size(), 4u);
  // Flash tries a second vector at 115200 with the three discovered images.
  EXPECT_THAT(window.executed_vectors()[3],
              ElementsAre("zalt", "--esp_baudrate", "115200", "--esp_bootloader",
                          (dir_ / "bootloader.bin").string(), "--esp_parttable",
                          (dir_ / "partition-table.bin").string(), "--esp_firmware",
                          (dir_ / "esp32.bin").string(), "--port", nowhere));
  EXPECT_EQ(window.status_text(), "No devices were found");
  EXPECT_EQ(background(), "red");

  press(BRIDGE);
  // Bridge fails at the first baud rate and tries the second, adding two vectors.
  EXPECT_EQ(window.executed_vectors().size(), 6u);
  EXPECT_EQ(background(), "red");
  ::testing::internal::GetCapturedStdout();
  // Each procedure removed its own listener.
  EXPECT_EQ(on_parameters_written.count_subscribers(), 0u);
  EXPECT_EQ(on_ap_board_reset_success.count_subscribers(), 0u);
  EXPECT_EQ(on_esp_write_success.count_subscribers(), 0u);
}

}  // namespace
}  // namespace zalt::gui::testing
