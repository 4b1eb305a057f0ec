/*
 * Tests BoardConsole by pointing it at a std::stringbuf and reading back what it wrote. Board
 * threads run in a BoardScope and are joined while the console still lives, so their last lines
 * are out before it is destroyed. The line tests run without the live block. One test drives the
 * block by hand with Ticker::BY_HAND, and the block line and summary table are checked through the
 * static functions alone.
 */
#include "provisioning/board_console.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "provisioning/events.h"

namespace zalt {
namespace {

// Splits at line ends; a last line without one is still returned, and escape sequences stay inside
// the lines.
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
    // Not live, so the output holds only the printed lines, without any escape sequences.
    BoardConsole console(&out, false);
    std::cout << "serial" << std::endl;
    std::vector<std::thread> boards;
    for (int b = 0; b < BOARDS; ++b) {
      boards.emplace_back([b] {
        BoardScope scope("ttyACM" + std::to_string(b));
        for (int i = 0; i < LINES; ++i) {
          // Each line is written in several pieces, so without per-thread lines, pieces of
          // different boards could interleave.
          std::cout << "line " << i << " of" << ' ' << "board " << b << '\n';
        }
        // The flush makes "10%" standing, but the next carriage return clears it before any text,
        // so only "99.9%" is printed.
        std::cout << "\rCompleted: 10%" << std::flush << "\rCompleted: 99.9%\n";
        std::cout << "\n\n" << std::flush;  // empty lines of a board are left out
      });
    }
    for (auto& board : boards) board.join();
  }
  const auto lines = lines_of(out.str());
  // "serial", then for each board its 200 lines plus one progress line; the empty lines add
  // nothing: 1 + 4 × 201 = 805.
  ASSERT_EQ(lines.size(), 1u + BOARDS * (LINES + 1));
  EXPECT_EQ(lines[0], "serial");
  // A set, since the threads' lines come out in no fixed order.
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

// What one board's thread writes, and the lines the console prints of it.
struct LineCase {
  const char* name;
  std::function<void(std::ostream&)> write;
  std::vector<std::string> lines;
};

// The thread is joined inside the console's scope, so all of its lines are out before the console
// is destroyed.
std::vector<std::string> printed_by_board(const std::string& board,
                                          const std::function<void(std::ostream&)>& write) {
  std::stringbuf out;
  {
    BoardConsole console(&out, false);
    std::thread([&] {
      BoardScope scope(board);
      write(std::cout);
    }).join();
  }
  return lines_of(out.str());
}

// A redrawn line that was flushed stands as it is: whatever the thread
// prints next without a line end is a line of its own.
TEST(BoardConsole, RedrawnLineEndsBeforeTheNextText) {
  // Each case runs on a console of its own. The fourth and fifth show that neither a carriage
  // return without a flush nor a flush without a carriage return splits a line.
  const std::vector<LineCase> cases = {
      {"an upload's progress, then the port's error",
       [](std::ostream& o) {
         // Two flushed redraws leave "15.3%" standing, so the error text that follows starts a new
         // line.
         o << "\rCompleted: 10.0%" << std::flush << "\rCompleted: 15.3%" << std::flush;
         o << "Serial port error\n" << std::flush;
       },
       {"[b1] Completed: 15.3%", "[b1] Serial port error"}},
      {"redrawn in pieces, ended by a line end",
       [](std::ostream& o) {
         o << "\r" << "Writing at 0x00001000... (10 %)" << std::flush;
         // Each carriage return discards the state before it; the final line end prints the "20 %"
         // line, with no empty line after it.
         o << "\r" << "Writing at 0x00002000... (20 %)" << std::flush << "\n";
         o << "Done\n";
       },
       {"[b1] Writing at 0x00002000... (20 %)", "[b1] Done"}},
      {"a wait for the port, then what came of it",
       [](std::ostream& o) {
         // The same waiting line redrawn twice prints once, and the error after the standing line
         // is a line of its own.
         o << "\rWaiting for port to be ready..." << std::flush
           << "\rWaiting for port to be ready..." << std::flush << "Could not open serial port x\n";
       },
       {"[b1] Waiting for port to be ready...", "[b1] Could not open serial port x"}},
      {"not flushed yet: the same line",
       [](std::ostream& o) { o << "\rCompleted: " << "15.3%" << " of 2 images\n"; },
       {"[b1] Completed: 15.3% of 2 images"}},
      {"a plain line flushed in pieces stays one line",
       [](std::ostream& o) { o << "Erasing... " << std::flush << "done\n"; },
       {"[b1] Erasing... done"}},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(printed_by_board("b1", c.write), c.lines) << c.name;
  }
}

// A countdown, written as the sequencer's countdowns write it: its prefix,
// flushed, then the seconds one a line, then an empty line. On a board's
// console every second reads with its prefix; the texts stay the system's.
TEST(BoardConsole, CountdownSecondsReadWithTheirPrefix) {
  // The prefix is flushed so it becomes the lead, then one flushed number per line, then empty
  // lines that clear the lead and are dropped on a board.
  const auto countdown = [](std::ostream& o, const std::string& prefix, int from, int to) {
    o << prefix << ": " << std::flush;
    for (int left = from; left >= to; --left) o << left << '\n' << std::flush;
    o << "\n\n" << std::flush;
  };
  const std::string wait = "Timeout, waiting for the transition to bootloader tocomplete";
  const std::string esp = "Timeout, waiting while EPS is transferring to bootloader state...";
  // "Parameters: 4" is never flushed, so it never becomes a lead and "5" stays bare.
  const std::vector<LineCase> cases = {
      {"whole",
       [&](std::ostream& o) { countdown(o, wait, 3, 1); },
       {"[b3] " + wait + ": 3", "[b3] " + wait + ": 2", "[b3] " + wait + ": 1"}},
      {"then other lines: a later number stays bare",
       [&](std::ostream& o) {
         // The countdown's empty lines have cleared the lead, so the later "7" prints bare.
         countdown(o, esp, 5, 4);
         o << "Writing FW -- SUCCESS!\n" << 7 << '\n';
       },
       {"[b3] " + esp + ": 5", "[b3] " + esp + ": 4", "[b3] Writing FW -- SUCCESS!", "[b3] 7"}},
      {"two in a row",
       [&](std::ostream& o) {
         // The second countdown's flushed prefix replaces the first one as the lead.
         countdown(o, wait, 2, 1);
         countdown(o, esp, 2, 1);
       },
       {"[b3] " + wait + ": 2", "[b3] " + wait + ": 1", "[b3] " + esp + ": 2",
        "[b3] " + esp + ": 1"}},
      {"a number after a line that ends in a value is left as it is",
       [](std::ostream& o) { o << "Parameters: 4\n" << "5\n"; },
       {"[b3] Parameters: 4", "[b3] 5"}},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(printed_by_board("b3", c.write), c.lines) << c.name;
  }
  // The program's own lines (no board) keep their text.
  std::stringbuf out;
  {
    // No BoardScope, so no lead is ever put in front and the output is exactly what was written.
    BoardConsole console(&out, false);
    countdown(std::cout, wait, 2, 1);
  }
  // "2" stays on the prefix's line, "1" is bare, and the empty lines are kept.
  EXPECT_EQ(out.str(), wait + ": 2\n1\n\n\n");
}

TEST(BoardConsole, LiveBlockFollowsStepsAndProgressAndLeavesNoTrace) {
  std::stringbuf out;
  {
    // No ticker thread, so the block is drawn only at the two redraw() calls and the output is
    // predictable.
    BoardConsole console(&out, true, BoardConsole::Ticker::BY_HAND);
    console.add_board("ttyACM1");
    console.add_board("ttyACM10");
    // The events are raised in ttyACM1's scope, so they change ttyACM1's line.
    std::thread([] {
      BoardScope scope("ttyACM1");
      on_step(EventArgs{{"ap_firmware"}, {{"outcome", std::string("running")}}});
      on_progress(EventArgs{{}, {{"done", 512LL}, {"total", 1024LL}}});
    }).join();
    console.redraw();
    // From here the board's line shows "failed" with a blank bar, and its time stops.
    console.finish_board("ttyACM10", "failed");
    std::thread([] {
      BoardScope scope("ttyACM10");
      // A board that has finished still gets its label on lines it prints.
      std::cout << "late line" << std::endl;
    }).join();
    console.redraw();
  }
  const std::string text = out.str();
  // "ttyACM1" is padded to the 8 characters of "ttyACM10" plus two spaces, the step to 18, and 512
  // of 1024 fills 10 of 20 cells at 50%.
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
  // 0 of 0 gives the 27-column blank, 0 of 100 an empty bar, 1 of 3 six cells and 33%, and 5 of 3
  // is clamped to a full bar and 100%; 12.49 s rounds to 12.5.
  for (const Case& c : std::vector<Case>{
           {0, 0, "ACM1  esp32_write                                       12.5 s"},
           {0, 100, "ACM1  esp32_write        [....................]   0%    12.5 s"},
           {1, 3, "ACM1  esp32_write        [######..............]  33%    12.5 s"},
           {5, 3, "ACM1  esp32_write        [####################] 100%    12.5 s"}}) {
    // A label width of 4 fits "ACM1" exactly, so the label is followed only by the two spaces.
    EXPECT_EQ(BoardConsole::block_line("ACM1", "esp32_write", c.done, c.total, 12.49, 4),
              c.expected);
  }
}

TEST(BoardConsole, SummaryHasAColumnPerStepAndARowPerBoard) {
  // One record has both a MAC and a USB serial, the other two have neither, and the third is
  // marked stopped; the Result column capitalises each board's outcome.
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
  // Port is 12 wide, and Identity is 27 wide for "24:0a:c4:00:00:01, USB 0042", each plus two
  // spaces; Result, the last column, is not padded.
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
  // Each record has one step whose attempts sit beside an unrelated size entry; start and end are
  // left equal, giving 0.0 s.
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
  // A single attempt gives the bare outcome. The step column is as wide as "succeeded, 2 attempts"
  // plus two, and Identity as wide as its heading plus two.
  EXPECT_EQ(lines[1], "/dev/ttyACM0  -         succeeded              0.0 s  OK");
  EXPECT_EQ(lines[2], "/dev/ttyACM1  -         succeeded, 2 attempts  0.0 s  OK");
  EXPECT_EQ(lines[3], "/dev/ttyACM2  -         failed, 3 attempts     0.0 s  FAILED");
}

}  // namespace
}  // namespace zalt
