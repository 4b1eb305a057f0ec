// The review before a parameter write, in the window built in a real Tk,
// against the virtual board: what the dialog lists, and what reaches the
// board (its state file) for each answer.
#include "gui/review_dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gui/testing/test_support.h"
#include "provisioning/command_serial.h"
#include "sim/testing/board_process.h"

namespace zalt::gui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Strings = std::vector<std::string>;

constexpr int LOAD_PARAMETERS = 3;  // the expert tab's "Load parameters (ignore the rest)"

// The board's parameters, and a file that leaves one as it is, changes
// three and names one the board does not have.
const char* const BOARD =
    "Gain_roll = 1.5\n"
    "Gain_pitch = 2.5\n"
    "Gain_yaw = 3.5\n"
    "Rate_max = 100\n";
const char* const FILE_WITH_CHANGES =
    "Gain_roll=1.5\n"
    "Gain_pitch=2.75\n"
    "Trim_extra=7\n"
    "Gain_yaw=4\n"
    "Rate_max=120\n";

struct Row {
  std::string name, board, file;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << row.name << " " << row.board << " " << row.file;
}

class ReviewTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped()) return;
    write_file(dir_ / "board.txt", BOARD);
    state_ = (dir_ / "board.json").string();
    board_ = std::make_unique<sim::testing::BoardProcess>(
        Strings{"--board", (dir_ / "board.txt").string(), "--state", state_});
    GuiWrapper::Config config;
    config.ports = {board_->port()};
    open(config);
  }
  void TearDown() override {
    board_.reset();
    WindowTest::TearDown();
  }

  // The board's values of the four parameters once it has ended.
  Strings board_values() {
    board_->stop();
    const std::string state = sim::testing::readText(state_);
    Strings values;
    for (const char* name : {"Gain_roll", "Gain_pitch", "Gain_yaw", "Rate_max"}) {
      values.push_back(value_in_state(state, name));
    }
    return values;
  }

  // Runs `act` on the GUI thread as soon as the review dialog is shown
  // (the run's loop processes the timer events meanwhile).
  void when_shown(std::function<void()> act) {
    when_tcl("[winfo exists .review]", [this, act] {
      ++shown_;
      act();
      // A dialog left open would keep the run waiting: fail, and cancel it.
      if (window_ && !window_->closed() && tcl({"winfo", "exists", ReviewDialog::PATH}) == "1") {
        ADD_FAILURE() << "the dialog stayed open";
        app_->eval(std::string("eval [wm protocol ") + ReviewDialog::PATH + " WM_DELETE_WINDOW]");
      }
    });
  }

  // The rows with a check box, and the greyed rows without one.
  std::vector<Row> rows(const char* name, const char* board, const char* file) {
    std::vector<Row> result;
    const std::string rows = ReviewDialog::ROWS;
    for (int i = 0; tcl({"winfo", "exists", rows + "." + name + std::to_string(i)}) == "1"; ++i) {
      auto text = [&](const char* kind) {
        return tcl({rows + "." + kind + std::to_string(i), "cget", "-text"});
      };
      result.push_back({text(name), text(board), text(file)});
    }
    return result;
  }
  int check_boxes() {
    int count = 0;
    for (const std::string& child : split(tcl({"winfo", "children", ReviewDialog::ROWS}))) {
      if (tcl({"winfo", "class", child}) == "TCheckbutton") ++count;
    }
    return count;
  }
  Strings split(const std::string& list) {
    Strings words;
    const int n = std::stoi(tcl({"llength", list}));
    for (int i = 0; i < n; ++i) words.push_back(tcl({"lindex", list, std::to_string(i)}));
    return words;
  }
  std::string text_of(const std::string& path) { return tcl({path, "cget", "-text"}); }

  // Writes the file and runs its write (no wait after it, and a reset into
  // the bootloader as a later step, which a cancelled write never reaches).
  std::string run_write(const char* contents) {
    write_file(dir_ / "gains.properties", contents);
    ::testing::internal::CaptureStdout();
    window_->_execute_sequence({"zalt", "--tr_write_parameters",
                                (dir_ / "gains.properties").string(), "--sys_wait_parameters", "0",
                                "--tr_reset_bootloader"});
    return ::testing::internal::GetCapturedStdout();
  }

  std::string state_;
  std::unique_ptr<sim::testing::BoardProcess> board_;
  int shown_ = 0;
};

// The button of the expert tab shows what differs, and only the rows left
// ticked are written.
TEST_F(ReviewTest, ListsWhatDiffersAndWritesOnlyTheTickedRows) {
  write_file(dir_ / "gains.properties", FILE_WITH_CHANGES);
  app_->set("tr_write_parameters_var", (dir_ / "gains.properties").string());
  std::string summary, board_line, write_before, write_after, grey;
  Strings clicked;
  std::vector<Row> differing, missing;
  int boxes = 0;
  when_shown([&] {
    summary = text_of(ReviewDialog::SUMMARY);
    differing = rows("name", "board", "file");
    missing = rows("gone", "goneboard", "gonefile");
    boxes = check_boxes();
    grey = tcl({std::string(ReviewDialog::ROWS) + ".gone0", "cget", "-foreground"});
    board_line = text_of(ReviewDialog::BOARD_LINE);
    write_before = text_of(ReviewDialog::WRITE_BUTTON);
    // A click on a name toggles its tick, as its box does.
    const std::string name = std::string(ReviewDialog::ROWS) + ".name0";
    tcl({"event", "generate", name, "<Button-1>"});
    clicked.push_back(text_of(ReviewDialog::WRITE_BUTTON));
    tcl({"event", "generate", name, "<Button-1>"});
    clicked.push_back(text_of(ReviewDialog::WRITE_BUTTON));
    app_->set(std::string(ReviewDialog::PICKS) + "(2)", "0");  // Rate_max stays
    write_after = text_of(ReviewDialog::WRITE_BUTTON);
    tcl({ReviewDialog::WRITE_BUTTON, "invoke"});
  });
  ::testing::internal::CaptureStdout();
  press(LOAD_PARAMETERS);
  const std::string console = ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(shown_, 1) << console;
  EXPECT_EQ(summary, "5 in file, 3 differ, 1 unchanged, 1 not on the board, 0 only on the board");
  EXPECT_THAT(differing, ElementsAre(Row{"Gain_pitch", "2.5", "2.75"}, Row{"Gain_yaw", "3.5", "4"},
                                     Row{"Rate_max", "100", "120"}));
  EXPECT_THAT(missing, ElementsAre(Row{"Trim_extra", "not on the board", "7"}));
  EXPECT_EQ(boxes, 3);  // none for the name the board lacks
  EXPECT_EQ(grey, "gray50");
  EXPECT_EQ(board_line, "The Board column shows the values on the board");
  EXPECT_EQ(write_before, "Write 3 selected");
  EXPECT_THAT(clicked, ElementsAre("Write 2 selected", "Write 3 selected"));
  EXPECT_EQ(write_after, "Write 2 selected");
  EXPECT_EQ(tcl({"winfo", "exists", ReviewDialog::PATH}), "0");
  EXPECT_THAT(console, HasSubstr("successfully updated Gain_pitch"));
  EXPECT_THAT(console, Not(HasSubstr("Rate_max")));
  // The ticked rows are written; the name the board lacks fails the step,
  // as a write of the whole file does.
  EXPECT_THAT(console, HasSubstr("Not on "));
  EXPECT_THAT(console, HasSubstr("Writing parameters -- failure"));
  EXPECT_THAT(window_->status_text(), Not(HasSubstr(CommandSerial::NOTHING_WRITTEN)));
  EXPECT_THAT(board_values(), ElementsAre("1.5", "2.75", "4.0", "100.0"));
}

// Cancelling, by the button or by closing the dialog, writes nothing and
// ends the run there.
TEST_F(ReviewTest, CancelWritesNothingAndEndsTheRun) {
  const std::string cancel =
      std::string("eval [wm protocol ") + ReviewDialog::PATH + " WM_DELETE_WINDOW]";
  for (const std::string& how : {std::string(ReviewDialog::CANCEL_BUTTON) + " invoke", cancel}) {
    SCOPED_TRACE(how);
    when_shown([&] { app_->eval(how); });
    const std::string console = run_write(FILE_WITH_CHANGES);
    EXPECT_EQ(shown_, 1) << console;
    shown_ = 0;
    EXPECT_THAT(window_->status_text(), StartsWith("Nothing written")) << console;
    EXPECT_THAT(console, Not(HasSubstr("updated")));
    EXPECT_THAT(console, Not(HasSubstr("Timeout, waiting while the parameters")));
    EXPECT_THAT(console, Not(HasSubstr("Resetting the AP into bootloader")));
  }
  EXPECT_THAT(board_values(), ElementsAre("1.5", "2.5", "3.5", "100.0"));
}

// A file the board already agrees with: the dialog says so, nothing is
// written, and the run goes on.
// A board that already holds every value needs no dialog: nobody has to
// close a box to let the run go on.
TEST_F(ReviewTest, NothingToChangeWritesNothing) {
  when_shown([&] { tcl({ReviewDialog::CLOSE_BUTTON, "invoke"}); });
  const std::string console = run_write("Gain_yaw=3.5\nGain_roll=1.5\n");
  EXPECT_EQ(shown_, 0) << console;
  EXPECT_THAT(console, HasSubstr(CommandSerial::NOTHING_TO_WRITE));
  EXPECT_THAT(
      console,
      HasSubstr("2 in file, 0 differ, 2 unchanged, 0 not on the board, 2 only on the board"));
  EXPECT_THAT(console, Not(HasSubstr("updated")));
  EXPECT_THAT(console, HasSubstr("Writing parameters -- SUCCESS!"));
  EXPECT_THAT(console, HasSubstr("Resetting the AP into bootloader"));
  EXPECT_THAT(board_values(), ElementsAre("1.5", "2.5", "3.5", "100.0"));
}

// A file the reader refuses is not reviewed: the status says why, nothing
// is written and the run ends there.
TEST_F(ReviewTest, RefusedFileSaysWhyAndWritesNothing) {
  const std::string console = run_write("Gain_roll=1.5\nGain_pitch=2,75\n");
  EXPECT_EQ(shown_, 0) << console;
  EXPECT_THAT(window_->status_text(),
              HasSubstr("No parameters written: \"" + (dir_ / "gains.properties").string() +
                        "\" holds a value the board cannot take: line 2: the value of "
                        "Gain_pitch, \"2,75\", is not a decimal number"))
      << console;
  EXPECT_THAT(console, Not(HasSubstr("updated")));
  EXPECT_THAT(console, Not(HasSubstr("Resetting the AP into bootloader")));
  EXPECT_THAT(board_values(), ElementsAre("1.5", "2.5", "3.5", "100.0"));
}

// A long list (here of names the board does not have) scrolls inside a
// table of bounded height.
TEST_F(ReviewTest, ALongListScrolls) {
  std::string file = "Gain_roll=2\n";
  for (int i = 0; i < 40; ++i) file += "Extra_" + std::to_string(i) + "=1\n";
  std::string mapped, first, after;
  int height = 0, rows = 0;
  when_shown([&] {
    tcl({"update", "idletasks"});
    mapped = tcl({"winfo", "ismapped", ReviewDialog::SCROLLBAR});
    height = std::stoi(tcl({"winfo", "reqheight", ReviewDialog::CANVAS}));
    rows = std::stoi(tcl({"winfo", "reqheight", ReviewDialog::ROWS}));
    first = tcl({ReviewDialog::CANVAS, "yview"});
    tcl({ReviewDialog::CANVAS, "yview", "scroll", "5", "units"});
    after = tcl({ReviewDialog::CANVAS, "yview"});
    app_->eval(std::string("eval [bind ") + ReviewDialog::PATH + " <Escape>]");
  });
  const std::string console = run_write(file.c_str());
  EXPECT_EQ(shown_, 1) << console;
  EXPECT_EQ(mapped, "1");
  EXPECT_LT(height, rows);
  EXPECT_THAT(first, StartsWith("0.0 "));
  EXPECT_NE(after, first);
  EXPECT_THAT(console, HasSubstr("Nothing written"));  // Escape closed it
  EXPECT_EQ(tcl({"winfo", "exists", ReviewDialog::PATH}), "0");
}

// Closing the window while the dialog is up ends the worker's wait: the run
// returns, and nothing is written.
TEST_F(ReviewTest, ClosingTheWindowDuringTheReviewWritesNothing) {
  when_shown([&] { request_close(); });
  write_file(dir_ / "gains.properties", FILE_WITH_CHANGES);
  ::testing::internal::CaptureStdout();
  const bool open = window_->_execute_sequence(
      {"zalt", "--tr_write_parameters", (dir_ / "gains.properties").string()});
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(open);
  EXPECT_TRUE(window_->closed());
  EXPECT_EQ(shown_, 1) << console;
  EXPECT_THAT(console, HasSubstr("Nothing written"));
  EXPECT_THAT(board_values(), ElementsAre("1.5", "2.5", "3.5", "100.0"));
}

}  // namespace
}  // namespace zalt::gui::testing
