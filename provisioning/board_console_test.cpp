#include "provisioning/board_console.h"

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "provisioning/events.h"

namespace zalt {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Several boards print at once, in pieces: every line comes out whole, with
// its board in front; a redrawn progress line prints only its last state.
TEST(BoardConsole, LinesOfSeveralBoardsComeOutWholeAndPrefixed) {
  std::stringbuf out;
  constexpr int BOARDS = 4;
  constexpr int LINES = 200;
  {
    BoardConsole console(&out, false);
    std::cout << "serial" << std::endl;
    std::vector<std::thread> boards;
    for (int b = 0; b < BOARDS; ++b) {
      boards.emplace_back([b] {
        BoardScope scope("ttyACM" + std::to_string(b));
        for (int i = 0; i < LINES; ++i) {
          std::cout << "line " << i << " of" << ' ' << "board " << b << '\n';
        }
        std::cout << "\rCompleted: 10%" << std::flush << "\rCompleted: 99.9%\n";
        std::cout << "\n\n" << std::flush;  // empty lines of a board are left out
      });
    }
    for (auto& board : boards) board.join();
  }
  const auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 1u + BOARDS * (LINES + 1));
  EXPECT_EQ(lines[0], "serial");
  std::set<std::string> seen(lines.begin(), lines.end());
  for (int b = 0; b < BOARDS; ++b) {
    const std::string prefix = "[ttyACM" + std::to_string(b) + "] ";
    for (int i = 0; i < LINES; ++i) {
      EXPECT_TRUE(
          seen.contains(prefix + "line " + std::to_string(i) + " of board " + std::to_string(b)));
    }
    EXPECT_TRUE(seen.contains(prefix + "Completed: 99.9%"));
  }
  // std::cout has its own buffer back.
  EXPECT_NE(std::cout.rdbuf(), nullptr);
}

TEST(BoardConsole, LiveBlockFollowsStepsAndProgressAndLeavesNoTrace) {
  std::stringbuf out;
  {
    BoardConsole console(&out, true);
    console.add_board("ttyACM1");
    console.add_board("ttyACM10");
    std::thread([] {
      BoardScope scope("ttyACM1");
      on_step(EventArgs{{"ap_firmware"}, {{"outcome", std::string("running")}}});
      on_progress(EventArgs{{}, {{"done", 512LL}, {"total", 1024LL}}});
    }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    console.finish_board("ttyACM10", "failed");
    std::thread([] {
      BoardScope scope("ttyACM10");
      std::cout << "late line" << std::endl;
    }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  const std::string text = out.str();
  EXPECT_NE(text.find("ttyACM1   ap_firmware        [##########..........]  50%"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ttyACM10  failed"), std::string::npos) << text;
  EXPECT_NE(text.find("[ttyACM10] late line\n"), std::string::npos) << text;
  // The block is erased at the end: the text ends with the cursor moved up
  // over it and the screen cleared below.
  EXPECT_TRUE(text.ends_with("\x1b[2A\r\x1b[J")) << text.substr(text.size() - 20);
}

TEST(BoardConsole, BlockLineShowsStepBarPercentageAndTime) {
  struct Case {
    std::uint64_t done, total;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0, "ACM1  esp32_write                                       12.5 s"},
           {0, 100, "ACM1  esp32_write        [....................]   0%    12.5 s"},
           {1, 3, "ACM1  esp32_write        [######..............]  33%    12.5 s"},
           {5, 3, "ACM1  esp32_write        [####################] 100%    12.5 s"}}) {
    EXPECT_EQ(BoardConsole::block_line("ACM1", "esp32_write", c.done, c.total, 12.49, 4),
              c.expected);
  }
}

TEST(BoardConsole, SummaryHasAColumnPerStepAndARowPerBoard) {
  BoardRecord ok;
  ok.port = "/dev/ttyACM0";
  ok.esp32_mac = "24:0a:c4:00:00:01";
  ok.usb_serial = "0042";
  ok.end = ok.start + std::chrono::milliseconds(12300);
  ok.steps = {StepRecord("parameter_dump", StepRecord::SUCCEEDED),
              StepRecord("esp32_write", StepRecord::SUCCEEDED)};
  BoardRecord silent;
  silent.port = "/dev/ttyACM1";
  silent.end = silent.start + std::chrono::seconds(3);
  silent.steps = {StepRecord("parameter_dump", StepRecord::FAILED),
                  StepRecord("esp32_write", StepRecord::SKIPPED)};
  BoardRecord stopped;
  stopped.port = "/dev/ttyACM2";
  stopped.end = stopped.start + std::chrono::seconds(1);
  stopped.stopped = true;
  stopped.steps = {StepRecord("parameter_dump", StepRecord::STOPPED),
                   StepRecord("esp32_write", StepRecord::SKIPPED)};
  EXPECT_EQ(BoardConsole::summary_lines({ok, silent, stopped}),
            (std::vector<std::string>{
                "Port          Identity                     parameter_dump  esp32_write  Time    "
                "Result",
                "/dev/ttyACM0  24:0a:c4:00:00:01, USB 0042  succeeded       succeeded    12.3 s  "
                "OK",
                "/dev/ttyACM1  -                            failed          skipped      3.0 s   "
                "FAILED",
                "/dev/ttyACM2  -                            stopped         skipped      1.0 s   "
                "STOPPED"}));
}

// An upload that took more than one attempt says how many in its cell.
TEST(BoardConsole, SummaryCountsTheUploadsAttempts) {
  const auto board = [](const char* port, const char* outcome, long long attempts) {
    BoardRecord record;
    record.port = port;
    record.steps = {StepRecord("ap_firmware", outcome)};
    record.steps[0].detail = {{"size", 5000LL}, {"attempts", attempts}};
    return record;
  };
  const auto lines = BoardConsole::summary_lines({board("/dev/ttyACM0", StepRecord::SUCCEEDED, 1),
                                                  board("/dev/ttyACM1", StepRecord::SUCCEEDED, 2),
                                                  board("/dev/ttyACM2", StepRecord::FAILED, 3)});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "/dev/ttyACM0  -         succeeded              0.0 s  OK");
  EXPECT_EQ(lines[2], "/dev/ttyACM1  -         succeeded, 2 attempts  0.0 s  OK");
  EXPECT_EQ(lines[3], "/dev/ttyACM2  -         failed, 3 attempts     0.0 s  FAILED");
}

}  // namespace
}  // namespace zalt
