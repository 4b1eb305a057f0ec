// The Boards tab in the window built in a real Tk, against several virtual
// boards at once: its rows, a run on every board (progress, colours, what
// each board's state file holds), the ESP32 MAC a run learns, a board that
// stays silent, the one review that serves boards with values of their own,
// and the outcome each row ends with.
#include "gui/boards_tab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "gui/review_dialog.h"
#include "gui/testing/test_support.h"
#include "sim/testing/board_process.h"

namespace zalt::gui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

using Strings = std::vector<std::string>;

const char* const BOARD =
    "Gain_roll = 1.5\n"
    "Gain_pitch = 2.5\n"
    "Rate_max = 100\n"
    "BoardTavikMini_modules_uMux = 0\n";  // the bridge switch's

class BoardsTabTest : public WindowTest {
 protected:
  void TearDown() override {
    boards_.clear();
    WindowTest::TearDown();
  }

  // Starts one virtual board per name (with `extra` options for the names
  // it holds), each with its state file "<name>.json", and opens the window
  // on their ports.
  void open_on_boards(const Strings& names, const std::map<std::string, Strings>& extra = {}) {
    write_file(dir_ / "board.txt", BOARD);
    GuiWrapper::Config config;
    for (const std::string& name : names) {
      Strings args{"--board",      (dir_ / "board.txt").string(),
                   "--state",      (dir_ / (name + ".json")).string(),
                   "--boot-time",  "0.2",
                   "--erase-time", "0.05"};
      if (extra.contains(name))
        args.insert(args.end(), extra.at(name).begin(), extra.at(name).end());
      boards_.push_back(std::make_unique<sim::testing::BoardProcess>(args));
      config.ports.push_back(boards_.back()->port());
    }
    if (!serials_.empty()) {
      // The platform's listing: the boards' ports, each with its USB serial
      // number.
      config.list_ports = [this, ports = config.ports] {
        std::vector<trov::PortEntry> listed;
        for (std::size_t i = 0; i < ports.size(); ++i) {
          listed.push_back({ports[i], "Virtual board", serials_.at(i)});
        }
        return listed;
      };
    }
    open(config);
  }
  // Stops the board and reads its state file.
  std::string state(std::size_t board, const std::string& name) {
    boards_.at(board)->stop();
    return sim::testing::readText((dir_ / (name + ".json")).string());
  }

  std::string cell(const char* part, std::size_t row, const char* option = "-text") {
    return tcl({std::string(BoardsTab::ROWS) + "." + part + std::to_string(row), "cget", option});
  }
  std::string progress(std::size_t row) {
    return app_->get(std::string(BoardsTab::PROGRESS) + "(" + std::to_string(row) + ")");
  }
  // Every value each row's progress bar was given, by row.
  void record_progress() {
    app_->eval(
        std::string("set ::bars {}; trace add variable ::") + BoardsTab::PROGRESS +
        " write {apply {{name index op} {dict lappend ::bars $index [set ::${name}($index)]}}}");
  }
  Strings bar_values(std::size_t row) {
    const std::string list = tcl({"dict", "get", app_->get("bars"), std::to_string(row)});
    Strings values;
    const int n = std::stoi(tcl({"llength", list}));
    for (int i = 0; i < n; ++i) values.push_back(tcl({"lindex", list, std::to_string(i)}));
    return values;
  }

  // Runs `act` on the GUI thread each time a review dialog appears (the
  // run's loop processes the timer events meanwhile), until the test ends.
  void on_each_review(std::function<void()> act) {
    when_tcl(
        "[winfo exists .review]",
        [this, act] {
          ++reviews_;
          act();
        },
        Times::EVERY);
  }

  // "Run on every board", the console it printed.
  std::string run_on_every_board() {
    ::testing::internal::CaptureStdout();
    tcl({BoardsTab::RUN_BUTTON, "invoke"});
    return ::testing::internal::GetCapturedStdout();
  }

  std::vector<std::unique_ptr<sim::testing::BoardProcess>> boards_;
  // The USB serial numbers the platform's listing reports, by board; none:
  // the window lists the ports itself.
  Strings serials_;
  int reviews_ = 0;
};

// Three boards, three rows; one run writes on all three. The parameter
// file's review is shown once, and the row unticked there is written on no
// board; the progress bars move, and every row ends light green.
TEST_F(BoardsTabTest, ARunOnEveryBoardReviewsOnceAndWritesWhatWasChosenOnEach) {
  write_file(dir_ / "gains.properties", "Gain_pitch=2.75\nRate_max=120\n");
  std::string firmware(20000, '\0');
  for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<char>(i % 251);
  write_file(dir_ / "ap.bin", firmware);
  open_on_boards({"a", "b", "c"});
  for (std::size_t row = 0; row < 3; ++row) {
    EXPECT_EQ(cell("port", row), boards_[row]->port());
    EXPECT_EQ(cell("identity", row), "-");  // a pseudo-terminal has no USB serial number
  }
  EXPECT_EQ(tcl({"winfo", "exists", std::string(BoardsTab::ROWS) + ".port3"}), "0");

  app_->set("tr_write_parameters_var", (dir_ / "gains.properties").string());
  app_->set("sys_wait_parameters_var", "0");
  app_->set("tr_reset_bootloader_var", "1");
  app_->set("tr_firmware_var", (dir_ / "ap.bin").string());
  std::string summary;
  on_each_review([&] {
    summary = tcl({ReviewDialog::SUMMARY, "cget", "-text"});
    app_->set(std::string(ReviewDialog::PICKS) + "(1)", "0");  // Rate_max stays
    tcl({ReviewDialog::WRITE_BUTTON, "invoke"});
  });
  record_progress();
  // The tab's buttons and the other actions' during the run.
  app_->eval(std::string("set ::during {}; after 300 {set ::during [list [") +
             BoardsTab::REFRESH_BUTTON + " cget -state] [" + BoardsTab::RUN_BUTTON +
             " cget -state] [" + window_->action_buttons().front() + " cget -state]]}");
  const std::string console = run_on_every_board();

  EXPECT_EQ(reviews_, 1) << console;
  EXPECT_EQ(summary, "2 in file, 2 differ, 0 unchanged, 0 not on the board, 2 only on the board");
  EXPECT_EQ(app_->get("during"), "disabled disabled disabled");
  Strings expected = window_->run_vector();
  expected.push_back("--all_ports");
  for (const auto& board : boards_) {
    expected.push_back("--port");
    expected.push_back(board->port());
  }
  EXPECT_EQ(window_->executed_vectors().back(), expected);
  for (const std::string& button : window_->action_buttons()) {
    EXPECT_EQ(tcl({button, "cget", "-state"}), "active") << button;
  }
  for (std::size_t row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    const std::string label = boards_[row]->port().substr(5);  // "pts/N"
    EXPECT_THAT(console, HasSubstr("[" + label + "] Writing FW -- SUCCESS!"));
    EXPECT_THAT(cell("status", row), EndsWith(" --- succeeded")) << console;
    EXPECT_EQ(cell("status", row, "-background"), BoardsTab::SUCCEEDED);
    EXPECT_EQ(progress(row), "100");
    const Strings bar = bar_values(row);
    EXPECT_EQ(bar.front(), "0");  // reset at the start of the run
    EXPECT_GT(bar.size(), 3u) << "the bar moved in steps";
    const std::string saved = state(row, std::string(1, static_cast<char>('a' + row)));
    EXPECT_EQ(value_in_state(saved, "Gain_pitch"), "2.75");
    EXPECT_EQ(value_in_state(saved, "Rate_max"), "100.0") << "unticked in the one review";
    EXPECT_THAT(saved, HasSubstr("\"image_size\": 20000"));
  }
}

// A board that never answers fails alone: its row ends red, the others'
// light green, and each of those wrote its backup.
TEST_F(BoardsTabTest, ASilentBoardEndsRedAndTheOthersGreen) {
  open_on_boards({"a", "silent", "b"}, {{"silent", {"--silent-after", "0"}}});
  app_->set("tr_dump_parameters_var", "1");
  const std::string console = run_on_every_board();
  EXPECT_THAT(cell("status", 1), EndsWith("failed in parameter_dump")) << console;
  EXPECT_EQ(cell("status", 1, "-background"), BoardsTab::FAILED);
  for (std::size_t row : {0u, 2u}) {
    EXPECT_THAT(cell("status", row), EndsWith("succeeded")) << console;
    EXPECT_EQ(cell("status", row, "-background"), BoardsTab::SUCCEEDED);
  }
  int backups = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().extension() == ".properties") ++backups;
  }
  EXPECT_EQ(backups, 2) << console;
}

// A run that reads the ESP32's MAC shows it in the row, beside what the
// platform said of the port.
TEST_F(BoardsTabTest, TheMacARunLearnsJoinsTheIdentity) {
  open_on_boards({"a", "b"});
  app_->set("tr_esp_reset_bootloader_var", "1");
  app_->set("esp_read_mac_var", "1");
  app_->set("sys_wait_parameters_var", "1");
  app_->set("sys_wait_esp_boot_var", "1");
  const std::string console = run_on_every_board();
  const std::regex mac("([0-9a-f]{2}:){5}[0-9a-f]{2}");
  for (std::size_t row : {0u, 1u}) {
    EXPECT_TRUE(std::regex_match(cell("identity", row), mac)) << cell("identity", row) << console;
    EXPECT_EQ(cell("status", row, "-background"), BoardsTab::SUCCEEDED) << console;
  }
}

// Boards named with --port show the USB serial number the platform's
// listing reports for their ports, before a run and after it (the run
// followed them by it).
TEST_F(BoardsTabTest, NamedPortsShowTheirUsbSerialNumbers) {
  serials_ = {"1001", "1002"};
  open_on_boards({"a", "b"});
  EXPECT_EQ(cell("identity", 0), "USB 1001");
  EXPECT_EQ(cell("identity", 1), "USB 1002");
  app_->set("tr_dump_parameters_var", "1");
  const std::string console = run_on_every_board();
  for (std::size_t row : {0u, 1u}) {
    EXPECT_EQ(cell("identity", row), "USB " + serials_[row]) << console;
    EXPECT_EQ(cell("status", row, "-background"), BoardsTab::SUCCEEDED) << console;
  }
}

// Closing the window while the review is up ends every board's wait: the
// run returns, and no board is written.
TEST_F(BoardsTabTest, ClosingTheWindowDuringTheReviewWritesNothingOnAnyBoard) {
  write_file(dir_ / "gains.properties", "Gain_pitch=2.75\nRate_max=120\n");
  open_on_boards({"a", "b"});
  app_->set("tr_write_parameters_var", (dir_ / "gains.properties").string());
  on_each_review([&] { request_close(); });
  const std::string console = run_on_every_board();
  EXPECT_TRUE(window_->closed());
  EXPECT_EQ(reviews_, 1) << console;
  for (std::size_t board : {0u, 1u}) {
    const std::string saved = state(board, board == 0 ? "a" : "b");
    EXPECT_EQ(value_in_state(saved, "Gain_pitch"), "2.5") << console;
    EXPECT_EQ(value_in_state(saved, "Rate_max"), "100.0");
  }
}

// Cancel in the review cancels the boards waiting on it: nothing is written
// on any, and every row says so and does not turn green.
TEST_F(BoardsTabTest, CancelInTheReviewLeavesEveryBoardCancelledNotGreen) {
  write_file(dir_ / "gains.properties", "Gain_pitch=2.75\n");
  open_on_boards({"a", "b"});
  app_->set("tr_write_parameters_var", (dir_ / "gains.properties").string());
  on_each_review([&] { tcl({ReviewDialog::CANCEL_BUTTON, "invoke"}); });
  const std::string console = run_on_every_board();
  EXPECT_EQ(reviews_, 1) << console;
  for (std::size_t row : {0u, 1u}) {
    EXPECT_THAT(cell("status", row), EndsWith("cancelled in parameter_write")) << console;
    EXPECT_EQ(cell("status", row, "-background"), BoardsTab::FAILED);
    const std::string saved = state(row, row == 0 ? "a" : "b");
    EXPECT_EQ(value_in_state(saved, "Gain_pitch"), "2.5") << console;
  }
}

// Boards that differ from the file in different names: one dialog per
// board that differs in a name no dialog showed before, each naming its
// board and showing only those names; every board writes exactly the
// ticked names that differ on it, whichever board came first.
TEST_F(BoardsTabTest, EachBoardWritesTheTickedNamesThatDifferOnIt) {
  write_file(dir_ / "gains.properties", "Gain_roll=1.5\nGain_pitch=2.75\nRate_max=120\n");
  // a and c differ in Gain_pitch and Rate_max, b in Gain_roll and Rate_max.
  write_file(dir_ / "b.txt",
             "Gain_roll = 1.25\nGain_pitch = 2.75\nRate_max = 100\n"
             "BoardTavikMini_modules_uMux = 0\n");
  open_on_boards({"a", "b", "c"}, {{"b", {"--board", (dir_ / "b.txt").string()}}});
  app_->set("tr_write_parameters_var", (dir_ / "gains.properties").string());
  app_->set("sys_wait_parameters_var", "0");
  struct Shown {
    std::string board_line;
    Strings names;
  };
  std::vector<Shown> shown;
  on_each_review([&] {
    Shown dialog{tcl({ReviewDialog::BOARD_LINE, "cget", "-text"}), {}};
    const std::string rows = ReviewDialog::ROWS;
    for (int i = 0; tcl({"winfo", "exists", rows + ".name" + std::to_string(i)}) == "1"; ++i) {
      const std::string name = rows + ".name" + std::to_string(i);
      dialog.names.push_back(tcl({name, "cget", "-text"}));
      // Rate_max stays: a click on its name unticks it.
      if (dialog.names.back() == "Rate_max") tcl({"event", "generate", name, "<Button-1>"});
    }
    shown.push_back(dialog);
    tcl({ReviewDialog::WRITE_BUTTON, "invoke"});
  });
  const std::string console = run_on_every_board();

  ASSERT_EQ(reviews_, 2) << console;
  const std::map<std::string, Strings> differs = {{"a", {"Gain_pitch", "Rate_max"}},
                                                  {"b", {"Gain_roll", "Rate_max"}},
                                                  {"c", {"Gain_pitch", "Rate_max"}}};
  std::map<std::string, int> times_shown;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(shown[i].board_line);
    std::string board;
    for (std::size_t row = 0; row < 3; ++row) {
      const std::string label = boards_[row]->port().substr(5);  // "pts/N"
      const std::string named = "The Board column shows the values on board " + label;
      if (i == 0 ? shown[i].board_line == named : shown[i].board_line.starts_with(named + ";"))
        board = std::string(1, static_cast<char>('a' + row));
    }
    ASSERT_FALSE(board.empty()) << "the dialog names its board";
    for (const std::string& name : shown[i].names) {
      ++times_shown[name];
      EXPECT_THAT(differs.at(board), ::testing::Contains(name)) << "a name it differs in";
    }
    if (i == 1) {
      EXPECT_THAT(shown[i].board_line,
                  EndsWith("1 more name differs there, answered for an earlier board"));
    }
  }
  EXPECT_EQ(times_shown,
            (std::map<std::string, int>{{"Gain_pitch", 1}, {"Gain_roll", 1}, {"Rate_max", 1}}));
  for (std::size_t row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(cell("status", row, "-background"), BoardsTab::SUCCEEDED) << console;
    const std::string saved = state(row, std::string(1, static_cast<char>('a' + row)));
    EXPECT_EQ(value_in_state(saved, "Gain_roll"), "1.5");
    EXPECT_EQ(value_in_state(saved, "Gain_pitch"), "2.75");
    EXPECT_EQ(value_in_state(saved, "Rate_max"), "100.0") << "unticked";
  }
}

// A row ends with the record's outcome and the step that had it; only a
// board that succeeded in every step is light green.
TEST(BoardsTabOutcome, TheRowSaysTheRecordsOutcomeAndItsStep) {
  struct Case {
    std::vector<StepRecord> steps;
    bool stopped;
    const char* text;
  };
  const Case cases[] = {
      {{StepRecord("parameter_write", StepRecord::SUCCEEDED)}, false, "succeeded"},
      {{StepRecord("parameter_write", StepRecord::CANCELLED), StepRecord("reset_bootloader")},
       false,
       "cancelled in parameter_write"},
      {{StepRecord("parameter_dump", StepRecord::SUCCEEDED),
        StepRecord("parameter_write", StepRecord::FAILED), StepRecord("reset_bootloader")},
       false,
       "failed in parameter_write"},
      {{StepRecord("parameter_verify", StepRecord::DIFFERS)}, false, "differs in parameter_verify"},
      {{StepRecord("parameter_dump", StepRecord::SUCCEEDED), StepRecord("firmware")},
       true,
       "stopped before firmware"},
  };
  for (const Case& c : cases) {
    BoardRecord record;
    record.steps = c.steps;
    record.stopped = c.stopped;
    EXPECT_EQ(BoardsTab::outcome_text(record), c.text);
  }
}

}  // namespace
}  // namespace zalt::gui::testing
