// End-to-end tests of the zalt program: it runs as a child process in a
// scratch directory against zalt-board instances on pseudo-terminals, named
// with --port. Each test checks the console lines, the exit status and what
// the board's state file says reached it.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "base/digest.h"
#include "sim/testing/board_process.h"
#include "tests/e2e/zalt_fixture.h"

namespace {

namespace fs = std::filesystem;
using sim::testing::BoardProcess;

using zalt_e2e::zaltProgram;

// Adds a line view over the output that BoardProcess::runProgram captured; status, out and err
// come from the base Outcome unchanged.
struct Outcome : BoardProcess::Outcome {
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out);
    // getline splits on '\n' and drops it, so a final newline adds no empty entry, but blank lines
    // in the middle do: "a\n\nb\n" gives {"a", "", "b"}. This is why the expected lists below end
    // in "", "" after a SUCCESS line that was followed by two blank lines.
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
};

// True when `wanted` appear in `lines` in this order (others may come
// between); on failure says which one was missing.
::testing::AssertionResult inOrder(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& wanted) {
  // `at` carries over from one wanted line to the next, so each wanted line must come strictly
  // after the match for the one before it. Example: lines {a, x, b} pass for {a, b} but fail for
  // {b, a}, because the scan for a starts after b.
  std::size_t at = 0;
  for (const auto& w : wanted) {
    while (at < lines.size() && lines[at] != w) ++at;
    // Reaching the end means the current wanted line was not found after the previous match. The
    // message repeats every output line, prefixed with "  | ", so the missing line can be seen in
    // context.
    if (at == lines.size()) {
      std::string all;
      for (const auto& l : lines) all += "  | " + l + "\n";
      return ::testing::AssertionFailure() << "missing (in order): \"" << w << "\"\noutput:\n"
                                           << all;
    }
    // Steps past the matched line, so a wanted line that is listed twice needs two separate
    // occurrences in the output.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// Matches a whole line exactly, anywhere in the output; unlike inOrder it ignores position.
bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// A board whose parameters are few and known (the built-in components stay).
const char* const SMALL_BOARD =
    "Gain_roll = 1.5 0 10\n"
    "Offsets_accel_xOffset = 0.5\n"
    "Offsets_accel_yOffset = 0\n"
    "Offsets_accel_zOffset = -0.25\n"
    "Offsets_gyro_xOffset = 0.125\n"
    "Batt_cells = 4 1 14 int\n";

// Each test starts boards and runs zalt inside dir_, the scratch directory kept by ZaltFixture, so
// relative file names in arguments resolve there.
class Zalt : public zalt_e2e::ZaltFixture {
 protected:
  // Runs zalt in the scratch directory with short countdowns.
  Outcome zalt(std::vector<std::string> args) const {
    // The countdown options are placed before the test's own arguments, so every run gets them
    // whatever the test passes.
    std::vector<std::string> argv{"--sys_wait_parameters", "0", "--sys_wait_esp_boot", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each run may take up to three minutes and runs with dir_ as its working directory. The
    // braces build the derived Outcome from the base one by aggregate initialisation.
    return {BoardProcess::runProgram(zaltProgram(), argv, std::chrono::minutes(3), dir_.string())};
  }

  // The dump files ("<date>.properties") zalt left in the scratch directory.
  std::vector<std::string> dumpFiles() const {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const auto name = e.path().filename().string();
      // Length 37 leaves 26 characters before ".properties" (11). This keeps out the shorter names
      // the tests write themselves, such as set.properties or offsets.properties (18).
      if (name.size() == 37 && name.ends_with(".properties")) files.push_back(name);
    }
    return files;
  }
};

// --- every option alone ------------------------------------------------------

TEST_F(Zalt, NoStepsPrintsSerialAndSucceeds) {
  // No options. (An empty firmware path is an option error: see
  // every_board_test.cpp.)
  auto run = zalt({});
  // On failure, err is printed so the cause shows up in the test log.
  EXPECT_EQ(run.status, 0) << run.err;
  // With no port and no step, the whole of stdout is the single "serial" line.
  EXPECT_EQ(run.out, "serial\n");
}

TEST_F(Zalt, GuiWithoutADisplayEndsAtOnce) {
  // The window itself is tested in gui/; here no X server is named.
  const char* display = std::getenv("DISPLAY");
  // The value is copied before unsetenv, because the pointer returned by getenv may not stay valid
  // once the environment changes.
  const std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  auto run = zalt({"--gui"});
  // DISPLAY is restored only if it was set, so an environment that had none stays without it.
  if (display) ::setenv("DISPLAY", saved.c_str(), 1);
  // Exit status 1 with empty stdout; the reason appears on stderr only.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("graphical"), std::string::npos) << run.err;
}

// Status 2 marks option errors, unlike the status 1 of a step that failed. Each argument set runs
// as its own process.
TEST_F(Zalt, OptionErrorsExitWithTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--tr_write", "x"}, {"--target", "mini"}, {"--port"}, {"--no_such_option"}}) {
    auto run = zalt(args);
    // args[0] names the failing case in the assertion message.
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_NE(run.err, "") << args[0];
  }
}

TEST_F(Zalt, HelpNamesThePortOption) {
  auto run = zalt({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("--port"), std::string::npos) << run.out;
}

// No --board is given, so the board has its full default parameter list. The count in the "Saved"
// line is fixed for such a board.
TEST_F(Zalt, DumpParametersWritesTheBoardsListInOrder) {
  const auto port = board("b");
  auto run = zalt({"--port", port, "--tr_dump_parameters"});
  EXPECT_EQ(run.status, 0) << run.out;
  const auto files = dumpFiles();
  // One run leaves exactly one dump file, and its name is then part of the expected "Saved" line.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(run.lines(),
            (std::vector<std::string>{"serial", "using port " + port,
                                      "Saving parameters into file -- ongoing...",
                                      "Saved 249 parameters into \"" + files[0] + "\"",
                                      "Saving parameters into file -- SUCCESS!", "", ""}));
  auto s = state("b");
  std::istringstream dump(read(files[0]));
  std::size_t n = 0;
  // The dump is walked line by line against the board state at the same index, so both the order
  // of names and their values must match.
  for (std::string line; std::getline(dump, line); ++n) {
    // Asserting before indexing stops the test on an extra dump line, instead of reading past the
    // end of the board's array.
    ASSERT_LT(n, s["parameters"].Size());
    const auto& p = s["parameters"][static_cast<unsigned>(n)];
    const auto eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    EXPECT_EQ(line.substr(0, eq), p["name"].GetString());
    // The text after '=' is parsed as a double and compared exactly; "Batt_cells=4.0", for
    // example, gives 4.0.
    EXPECT_EQ(std::stod(line.substr(eq + 1)), p["value"].GetDouble()) << line;
  }
  // Catches a dump that is shorter than the board's list, which the loop alone would accept.
  EXPECT_EQ(n, s["parameters"].Size());
}

TEST_F(Zalt, WriteParametersFromAFile) {
  write("small.txt", SMALL_BOARD);
  // The board starts from SMALL_BOARD, so the old values are known: Gain_roll 1.5 and Batt_cells
  // 4.
  const auto port = board("b", {"--board", path("small.txt")});
  // Offsets_accel_xOffset is set to its current 0.5 and must be reported as untouched. The spaces
  // around '=' on the Batt_cells line must also be accepted.
  write("set.properties", "Gain_roll=2.5\nBatt_cells = 6\nOffsets_accel_xOffset=0.5\n");
  auto run = zalt({"--port", port, "--tr_write_parameters", "set.properties"});
  EXPECT_EQ(run.status, 0) << run.out;
  // Updates print old and new values with six decimals. The "Timeout, waiting" countdown comes
  // after SUCCESS, blank lines included.
  EXPECT_TRUE(inOrder(run.lines(), {"serial", "", "Retrieving parameters from file set.properties",
                                    "", "using port " + port, "Writing parameters -- ongoing...",
                                    "successfully updated Gain_roll: old 1.500000, new 2.500000",
                                    "untouched Offsets_accel_xOffset: value 0.500000",
                                    "successfully updated Batt_cells: old 4.000000, new 6.000000",
                                    "Writing parameters -- SUCCESS!", "", "",
                                    "Timeout, waiting while the parameters are being written: "}));
  auto values = parameters(state("b"));
  EXPECT_EQ(values["Gain_roll"], 2.5);
  EXPECT_EQ(values["Batt_cells"], 6.0);
}

// Gain_roll's last number in SMALL_BOARD is 10, and the test expects the board to store 10 when
// asked for 50. zalt reports this as an update error, still writes Batt_cells, and exits 1.
TEST_F(Zalt, ClampedValueIsAnUpdateErrorAndFailsTheRun) {
  write("small.txt", SMALL_BOARD);
  const auto port = board("b", {"--board", path("small.txt")});
  write("set.properties", "Gain_roll=50\nBatt_cells=5\n");
  auto run = zalt({"--port", port, "--tr_write_parameters", "set.properties"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(inOrder(run.lines(), {"Writing parameters -- ongoing...", "update error Gain_roll",
                                    "successfully updated Batt_cells: old 4.000000, new 5.000000",
                                    "Writing parameters -- failure"}));
  auto values = parameters(state("b"));
  EXPECT_EQ(values["Gain_roll"], 10.0) << "the board clamped it";
  EXPECT_EQ(values["Batt_cells"], 5.0);
}

// The read error is printed once when the file is read and again inside the write step. The
// countdown still runs after the failure.
TEST_F(Zalt, MissingParameterFileFailsTheStepAndTheCountdownStillRuns) {
  const auto port = board("b");
  auto run = zalt({"--port", port, "--tr_write_parameters", "missing.properties"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(
      inOrder(run.lines(), {"serial", "", "Retrieving parameters from file missing.properties", "",
                            "Could not read parameters from \"missing.properties\": no such file",
                            "using port " + port, "Writing parameters -- ongoing...",
                            "No parameters written: Could not read parameters from "
                            "\"missing.properties\": no such file",
                            "Writing parameters -- failure", "",
                            "Timeout, waiting while the parameters are being written: "}));
  const auto s = state("b");
  // Only "autopilot" in the mode list: the failed step caused no reboot.
  EXPECT_EQ(modes(s), std::vector<std::string>{"autopilot"});
}

// SMALL_BOARD sets Offsets_accel_yOffset to 0, so the second check fails. The checked list still
// names gyro y and z offsets, which the small file does not list.
TEST_F(Zalt, CheckNotNullStopsAtTheFirstZeroOffset) {
  write("small.txt", SMALL_BOARD);
  const auto port = board("b", {"--board", path("small.txt")});
  auto run = zalt({"--port", port, "--tr_check_parameters_not_null"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(
      inOrder(run.lines(), {"Checking parameters are not null -- ongoing...",
                            "parameters subjected to checking are: Offsets_accel_xOffset, "
                            "Offsets_accel_yOffset, Offsets_accel_zOffset, Offsets_gyro_xOffset, "
                            "Offsets_gyro_yOffset, Offsets_gyro_zOffset",
                            "SUCCESS: checked Offsets_accel_xOffset = 0.5",
                            "FAILURE: checked Offsets_accel_yOffset = 0.0",
                            "Checking parameters are not null -- failure"}));
  // zOffset would be the third check; its absence shows the check stops at the first zero.
  EXPECT_EQ(run.out.find("Offsets_accel_zOffset ="), std::string::npos)
      << "no check after the zero";
}

// The default board's xOffset prints as 0.012500000186264515, the float nearest 0.0125 widened to
// double, so the value is shown with full double digits.
TEST_F(Zalt, CheckNotNullOnTheBuiltInBoardSucceeds) {
  const auto port = board("b");
  auto run = zalt({"--port", port, "--tr_check_parameters_not_null"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(inOrder(run.lines(), {"SUCCESS: checked Offsets_accel_xOffset = 0.012500000186264515",
                                    "Checking parameters are not null -- SUCCESS!"}));
}

// --- comparing the board with a file -------------------------------------------

// A board with a NaN and an integer beyond a float's whole numbers.
const char* const VERIFY_BOARD = R"({"parameters": [
  {"name": "Gain_roll", "value": 1.5, "min": 0, "max": 10},
  {"name": "Serial", "value": 16777216, "min": 0, "max": 1e9, "integer": true},
  {"name": "Unset", "value": NaN},
  {"name": "Batt_cells", "value": 4, "min": 1, "max": 14, "integer": true}]})";

// The board's parameters as its state file gives them (NaN included).
std::string parametersText(const rapidjson::Document& s) {
  // The writer flag lets NaN and Infinity be written as NaN/Infinity. rapidjson's default Writer
  // refuses them, which would make the snapshot fail on VERIFY_BOARD's Unset.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                    rapidjson::CrtAllocator, rapidjson::kWriteNanAndInfFlag>
      writer(buffer);
  // Only the "parameters" member is serialised, so link counters and other state that change with
  // each run do not affect the comparison.
  s["parameters"].Accept(writer);
  return buffer.GetString();
}

TEST_F(Zalt, VerifyComparesTheBoardWithAFileAndWritesNothing) {
  write("board.json", VERIFY_BOARD);
  // This board is never given to zalt; its parameters are the baseline that every case's board
  // must still equal afterwards.
  board("untouched", {"--board", path("board.json")});
  const std::string before = parametersText(state("untouched"));
  // Confirms the NaN survived into the state file, so losing it on a later board would show up as
  // a difference.
  ASSERT_NE(before.find("NaN"), std::string::npos) << before;
  // label names the case in the trace; file is written as ref.properties; lines must appear in
  // this order; absent holds text that must not appear anywhere in stdout.
  struct Case {
    const char* label;
    const char* file;  // nullptr: no file
    int status;
    std::vector<std::string> lines;  // in this order, among others
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"equal to the board (a dump of it: nan equals the board's NaN)",
       "Gain_roll=1.5\nSerial=16777216.0\nUnset=nan\nBatt_cells=4.0\n",
       0,
       {"4 in file, 0 differ, 4 unchanged, 0 not on the board, 0 only on the board",
        "Verifying parameters -- SUCCESS!"},
       {"Gain_roll: board"}},
      {"one float step apart",
       "Gain_roll=1.5000001\nBatt_cells=4\n",
       1,
       {"Gain_roll: board 1.5, file 1.5000001",
        "2 in file, 1 differ, 1 unchanged, 0 not on the board, 2 only on the board",
        "Verifying parameters -- failure"},
       {"Batt_cells: board"}},
      {"large integer that the board's float holds",
       "Serial=16777217\n",
       0,
       {"1 in file, 0 differ, 1 unchanged, 0 not on the board, 3 only on the board",
        "Verifying parameters -- SUCCESS!"},
       {}},
      {"large integer one float step away",
       "Serial=16777218\n",
       1,
       {"Serial: board 16777216, file 16777218", "Verifying parameters -- failure"},
       {}},
      {"NaN on the board",
       "Unset=0\n",
       1,
       {"Unset: board nan, file 0",
        "1 in file, 1 differ, 0 unchanged, 0 not on the board, 3 only on the board"},
       {}},
      {"a name the board lacks",
       "Gain_roll=1.5\nNo_such_parameter=1\n",
       1,
       {"No_such_parameter: not on the board",
        "2 in file, 0 differ, 1 unchanged, 1 not on the board, 3 only on the board",
        "Verifying parameters -- failure"},
       {}},
      {"-inf is no NaN",
       "Unset=-inf\r\nGain_roll=1.5 \r\nnote = word\r\n",
       1,
       {"Unset: board nan, file -inf",
        "2 in file, 1 differ, 1 unchanged, 0 not on the board, 2 only on the board"},
       {}},
      {"a decimal comma",
       "Batt_cells=4\nGain_roll=1,5\n",
       1,
       {"Verifying parameters -- ongoing...",
        "Nothing compared: \"ref.properties\" holds a value the board cannot take: line 2: the "
        "value of Gain_roll, \"1,5\", is not a decimal number (the decimal separator is \".\")",
        "Verifying parameters -- failure"},
       {"in file,"}},
      {"values the reader refuses, each named",
       "Gain_roll=1.5.5\nBatt_cells=.5\nSerial=+1\nGain_roll=-.5\nUnset=\u22121\n",
       1,
       {"Error: line 1: the value of Gain_roll, \"1.5.5\", is not a decimal number",
        "Error: line 2: the value of Batt_cells, \".5\", is not a decimal number (a digit must "
        "come before the point)",
        "Error: line 3: the value of Serial, \"+1\", is not a decimal number (the only sign a "
        "value takes is the ASCII \"-\")",
        "Error: line 4: the value of Gain_roll, \"-.5\", is not a decimal number (a digit must "
        "come before the point)",
        "Error: line 5: the value of Unset, \"\u22121\", is not a decimal number (the only sign "
        "a value takes is the ASCII \"-\")",
        "Nothing compared: \"ref.properties\" holds a value the board cannot take: line 1: the "
        "value of Gain_roll, \"1.5.5\", is not a decimal number (and 4 more)",
        "Verifying parameters -- failure"},
       {"in file,"}},
      {"a value the board cannot hold",
       "Gain_roll=1e999\n",
       1,
       {"Verifying parameters -- ongoing...", "Verifying parameters -- failure"},
       {"in file,"}},
      {"no file",
       nullptr,
       1,
       {"Verifying parameters -- ongoing...",
        "Nothing compared: Could not read parameters from \"ref.properties\": no such file",
        "Verifying parameters -- failure"},
       {"in file,"}},
  };
  // Each case gets a fresh board b0, b1, … started from board.json, so a write in one case could
  // not leak into the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "b" + std::to_string(n++);
    // The old reference file is removed first, so the nullptr case really finds no file.
    fs::remove(path("ref.properties"));
    if (c.file) write("ref.properties", c.file);
    const auto port = board(name, {"--board", path("board.json")});
    auto run = zalt({"--port", port, "--tr_verify_parameters", "ref.properties"});
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_TRUE(inOrder(run.lines(), c.lines));
    // absent is searched in the raw output, so partial text such as "in file," also counts.
    for (const auto& text : c.absent) {
      EXPECT_EQ(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
    // After a verify the board must serialise exactly as the untouched board did, NaN included.
    EXPECT_EQ(parametersText(state(name)), before) << "nothing written";
  }
}

// A backup of a board that holds values that are not finite restores them:
// the dump writes nan and -inf, and the restore writes them back.
TEST_F(Zalt, BackupHoldingNanRestoresIt) {
  // A board with one NaN and one -Infinity value, so both non-finite cases pass through the dump
  // and the restore.
  write("board.json", R"({"parameters": [
    {"name": "Gain_roll", "value": 1.5, "min": 0, "max": 10},
    {"name": "Unset", "value": NaN},
    {"name": "Floor", "value": -Infinity, "min": -Infinity}]})");
  const auto port = board("b", {"--board", path("board.json")});
  ASSERT_EQ(zalt({"--port", port, "--tr_dump_parameters"}).status, 0);
  const auto files = dumpFiles();
  ASSERT_EQ(files.size(), 1u);
  // The dump spells the non-finite values "nan" and "-inf".
  EXPECT_EQ(read(files[0]), "Gain_roll=1.5\nUnset=nan\nFloor=-inf\n");

  // Every value is replaced by a finite one, so verifying against the backup must report all three
  // as differences.
  write("other.properties", "Unset=0\nFloor=-2\nGain_roll=2\n");
  auto change = zalt({"--port", port, "--tr_write_parameters", "other.properties"});
  ASSERT_EQ(change.status, 0) << change.out;
  auto before = zalt({"--port", port, "--tr_verify_parameters", files[0]});
  EXPECT_EQ(before.status, 1) << before.out;
  EXPECT_TRUE(inOrder(before.lines(), {"Gain_roll: board 2, file 1.5", "Unset: board 0, file nan",
                                       "Floor: board -2, file -inf"}))
      << before.out;

  // Writing the backup back restores nan and -inf through the same path as finite values.
  auto restore = zalt({"--port", port, "--tr_write_parameters", files[0]});
  EXPECT_EQ(restore.status, 0) << restore.out;
  EXPECT_TRUE(inOrder(restore.lines(), {"Writing parameters -- SUCCESS!"})) << restore.out;
  auto after = zalt({"--port", port, "--tr_verify_parameters", files[0]});
  EXPECT_EQ(after.status, 0) << after.out;
  // Zero differences means NaN on the board is counted as equal to "nan" in the file.
  EXPECT_TRUE(inOrder(
      after.lines(), {"3 in file, 0 differ, 3 unchanged, 0 not on the board, 0 only on the board"}))
      << after.out;
  auto values = parameters(state("b"));
  EXPECT_EQ(values["Gain_roll"], 1.5);
  // NaN never equals itself, so EXPECT_EQ could not pass here and isnan is used instead.
  EXPECT_TRUE(std::isnan(values["Unset"])) << values["Unset"];
  // -INFINITY does compare equal to itself, so the exact check works.
  EXPECT_EQ(values["Floor"], -INFINITY);
}

TEST_F(Zalt, OffsetsDumpAndWriteBack) {
  const auto port = board("b");
  auto dump = zalt({"--port", port, "--tr_dump_offset_values"});
  EXPECT_EQ(dump.status, 0) << dump.out;
  // The offsets dump always goes to offsets.properties in the working directory and holds the six
  // accel entries as full doubles of the board's floats.
  EXPECT_EQ(read("offsets.properties"),
            "Offsets_accel_xOffset=0.012500000186264515\n"
            "Offsets_accel_yOffset=-0.003100000089034438\n"
            "Offsets_accel_zOffset=0.04179999977350235\n"
            "Offsets_accel_xScale=1.0020999908447266\n"
            "Offsets_accel_yScale=0.9987000226974487\n"
            "Offsets_accel_zScale=1.0104000568389893\n");
  // The write-back step reads the same file name, so overwriting it with two entries sets only
  // those two.
  write("offsets.properties", "Offsets_accel_xOffset=0.25\nOffsets_accel_zOffset=-0.5\n");
  auto back = zalt({"--port", port, "--tr_write_offset_values"});
  EXPECT_EQ(back.status, 0) << back.out;
  EXPECT_TRUE(inOrder(back.lines(), {"Retrieving parameters from file offsets.properties",
                                     "Writing parameters -- SUCCESS!"}));
  auto values = parameters(state("b"));
  // 0.25 and -0.5 are exact in a float, so exact equality holds after the round trip.
  EXPECT_EQ(values["Offsets_accel_xOffset"], 0.25);
  // yOffset was not in the file and keeps its value. A float stores -0.0031 only as
  // -0.003100000089034438, hence the float comparison.
  EXPECT_FLOAT_EQ(values["Offsets_accel_yOffset"], -0.0031f);
  EXPECT_EQ(values["Offsets_accel_zOffset"], -0.5);
}

TEST_F(Zalt, ResetRunsOnEveryPortAndHasNoResult) {
  const auto a = board("a");
  const auto b = board("b");
  // --tr_reset acts on every named port, whereas the dump tests below stop after the first
  // autopilot.
  auto run = zalt({"--port", a, "--port", b, "--tr_reset"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(inOrder(
      run.lines(),
      {"using port " + a, "Resetting AP board -- ongoing...", "finished, returned nothing", "", "",
       "using port " + b, "Resetting AP board -- ongoing...", "finished, returned nothing"}));
  // The final "autopilot" entry in each mode list is expected only after this pause.
  std::this_thread::sleep_for(std::chrono::seconds(1));  // both boot again
  for (const char* name : {"a", "b"}) {
    // Per board: running, rebooting, running again.
    EXPECT_EQ(modes(state(name)), (std::vector<std::string>{"autopilot", "booting", "autopilot"}))
        << name;
  }
}

TEST_F(Zalt, ResetIntoBootloader) {
  const auto port = board("b");
  auto run = zalt({"--port", port, "--tr_reset_bootloader"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(inOrder(run.lines(), {"Resetting the AP into bootloader -- ongoing...",
                                    "finished, returned nothing"}));
  // A reset into the bootloader leaves the board in "bootloader", with no return to "autopilot".
  EXPECT_EQ(modes(state("b")), (std::vector<std::string>{"autopilot", "bootloader"}));
}

// A board that waits in its bootloader is told from a port without a board:
// the technician learns that the firmware upload must be run again.
TEST_F(Zalt, BoardWaitingInItsBootloaderIsNamed) {
  // The first run parks the board in its bootloader; the second run then meets it there.
  const auto port = board("b");
  ASSERT_EQ(zalt({"--port", port, "--tr_reset_bootloader"}).status, 0);
  auto run = zalt({"--port", port, "--tr_dump_parameters"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(inOrder(run.lines(), {"using port " + port,
                                    "No Tr. interface on this port: the board waits in its "
                                    "bootloader (an autopilot firmware upload did not finish); run "
                                    "the firmware upload again"}));
  // A board started with "--silent-after 0" gives only the short message, so the longer text
  // depends on the bootloader being recognised, not just on getting no answer.
  const auto silent = board("silent", {"--silent-after", "0"});
  auto none = zalt({"--port", silent, "--tr_dump_parameters"});
  EXPECT_TRUE(inOrder(none.lines(), {"using port " + silent, "No Tr. interface on this port"}));
}

// A target name and the parameter values its bridge step must leave on the board.
struct BridgeCase {
  const char* target;
  std::vector<std::pair<std::string, double>> set;
};

TEST_F(Zalt, EveryTargetsBridgeSetReachesTheBoard) {
  const std::vector<BridgeCase> cases = {
      {"tavik",
       {{"BoardTavik_auxUMux", 2},
        {"BoardTavik_modules_gnss", 0},
        {"BoardTavik_modules_esp32", 1}}},
      {"tavik_mini", {{"BoardTavikMini_modules_uMux", 2}}},
      {"common",
       {{"BoardTavik_auxUMux", 2},
        {"BoardTavik_modules_gnss", 0},
        {"BoardTavik_modules_esp32", 1},
        {"BoardTavikMini_modules_uMux", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Each target gets its own board, named after the target.
    const auto port = board(c.target);
    auto run = zalt({"--port", port, "--target", c.target, "--tr_esp_transfer_bridge_state"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(inOrder(run.lines(),
                        {"Writing parameters -- ongoing...", "Writing parameters -- SUCCESS!"}));
    const auto s = state(c.target);
    auto values = parameters(s);
    for (const auto& [name, value] : c.set) EXPECT_EQ(values[name], value) << name;
    // The bridge step sets parameters only; the mode list shows no reboot.
    EXPECT_EQ(modes(s), std::vector<std::string>{"autopilot"}) << "no reset without being asked";
    // `other` is a parameter belonging to the other target. For tavik and tavik_mini it must not
    // be set to 2. "common" sets both, so that case is skipped.
    const std::string other = std::string(c.target) == "tavik_mini" ? "BoardTavik_auxUMux"
                                                                    : "BoardTavikMini_modules_uMux";
    if (std::string(c.target) != "common") {
      EXPECT_NE(values[other], 2.0) << other;
    }
  }
}

TEST_F(Zalt, EspWriteThroughTheBridgeAfterResetIntoBridgeMode) {
  const auto port = board("b");
  const auto boot = makeImage("boot.bin", 20000, 1);
  const auto parts = makeImage("parts.bin", 3072, 2);
  const auto app = makeImage("app.bin", 70000, 3);
  // The bridge reset and all three ESP images go in a single run.
  auto run = zalt({"--port", port, "--tr_esp_reset_bootloader", "--esp_bootloader", boot,
                   "--esp_parttable", parts, "--esp_firmware", app, "--esp_baudrate", "460800"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(inOrder(
      run.lines(), {"Writing parameters -- ongoing...",
                    "successfully updated BoardTavikMini_modules_uMux: old 0.000000, new 2.000000",
                    "Writing parameters -- SUCCESS!",
                    "Timeout, waiting while the parameters are being written: ",
                    "Resetting AP board -- ongoing...", "finished, returned nothing",
                    "Timeout, waiting while EPS is transferring to bootloader state...: 1",
                    "Writing ESP firmware -- ongoing...", "Writing ESP firmware -- SUCCESS!"}));
  const auto s = state("b");
  EXPECT_EQ(modes(s), (std::vector<std::string>{"autopilot", "booting", "bridge"}));
  // Maps each written region's offset to the MD5 the board recorded, so each image is checked at
  // its own offset.
  std::map<int, std::string> md5;
  for (const auto& r : s["esp32"]["regions"].GetArray())
    md5[r["offset"].GetInt()] = r["md5"].GetString();
  EXPECT_EQ(md5[0x1000], base::md5Hex(read("boot.bin")));
  EXPECT_EQ(md5[0x8000], base::md5Hex(read("parts.bin")));
  EXPECT_EQ(md5[0x10000], base::md5Hex(read("app.bin")));
  // Written at the asked rate; the loader is left at the rate it was found at.
  EXPECT_NE(run.out.find("Changing baud rate to 460800"), std::string::npos) << run.out;
  EXPECT_EQ(s["esp32"]["baud"].GetInt(), 115200);
}

struct EspImageCase {
  // "@" names a file that was made above; status is the expected exit code; regions lists the
  // offsets in the order the board records them.
  std::vector<std::string> options;  // "@name" is the path of image <name>
  int status;
  std::vector<int> regions;  // offsets written
};

TEST_F(Zalt, EspImageOptionsAlone) {
  makeImage("boot.bin", 5000, 7);
  makeImage("parts.bin", 3072, 8);
  makeImage("app.bin", 9000, 9);
  const std::vector<EspImageCase> cases = {
      {{"--esp_bootloader", "@boot.bin"}, 0, {0x1000}},
      {{"--esp_parttable", "@parts.bin"}, 0, {0x8000}},
      {{"--esp_firmware", "@app.bin", "--esp_erase"}, 0, {0x10000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1]);
    const auto port = board("esp", {"--esp-only"});
    std::vector<std::string> args{"--port", port};
    // "@boot.bin" becomes the scratch path of boot.bin; other options pass through unchanged.
    for (const auto& o : c.options) args.push_back(o.starts_with("@") ? path(o.substr(1)) : o);
    auto run = zalt(args);
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_TRUE(inOrder(run.lines(), {"using port " + port, "Writing ESP firmware -- ongoing...",
                                      c.status == 0 ? "Writing ESP firmware -- SUCCESS!"
                                                    : "Writing ESP firmware -- failure"}));
    std::vector<int> offsets;
    for (const auto& r : state("esp")["esp32"]["regions"].GetArray())
      offsets.push_back(r["offset"].GetInt());
    // Each option writes only its own region, so each case expects exactly one offset.
    EXPECT_EQ(offsets, c.regions);
  }
}

// With the image missing, zalt must fail before sending anything.
TEST_F(Zalt, EspWriteOfAMissingImageFailsWithoutTouchingThePort) {
  const auto port = board("b", {"--esp-only"});
  auto run = zalt({"--port", port, "--esp_firmware", "nothing.bin"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(inOrder(run.lines(), {"using port " + port, "Writing ESP firmware -- ongoing...",
                                    "Could not open nothing.bin: no such file",
                                    "Writing ESP firmware -- failure"}));
  const auto s = state("b");
  // rx_bytes of 0 shows the board received nothing, so the image was checked before the port was
  // used.
  EXPECT_EQ(s["link"]["rx_bytes"].GetUint64(), 0u);
}

TEST_F(Zalt, ReadMacSearchesTheNamedPortsOnly) {
  const auto port = board("b", {"--esp-only"});
  // The first port does not exist, so only the second can answer. "Found 2 serial ports" counts
  // the two named ports.
  auto run = zalt({"--port", "/dev/zalt-no-such-port", "--port", port, "--esp_read_mac"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(inOrder(
      run.lines(),
      {"using port /dev/zalt-no-such-port", "Reading MAC address from ESP -- ongoing...",
       "Found 2 serial ports", "Reading MAC address from ESP -- SUCCESS!", "using port " + port}));
  EXPECT_NE(run.out.find("MAC: "), std::string::npos);
  // synced shows that the ESP on the named board was actually reached.
  EXPECT_TRUE(state("b")["esp32"]["synced"].GetBool());
}

// Reset into the bootloader and upload in one run; a clean upload erases exactly once.
TEST_F(Zalt, FirmwareUploadThroughTheBootloader) {
  const auto port = board("b");
  const auto image = makeImage("fw.bin", 5000, 4);
  auto run = zalt({"--port", port, "--tr_reset_bootloader", "--tr_firmware", image});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(
      inOrder(run.lines(), {"Resetting the AP into bootloader -- ongoing...",
                            "Timeout, waiting for the transition to bootloader tocomplete: 1",
                            "using port " + port, "Writing FW -- ongoing..."}));
  EXPECT_NE(run.out.find("Writing FW -- SUCCESS!"), std::string::npos) << run.out;
  const auto s = state("b");
  EXPECT_EQ(std::string(s["ap_firmware"]["md5"].GetString()), base::md5Hex(read("fw.bin")));
  EXPECT_EQ(s["bootloader"]["erases"].GetInt(), 1);
}

// The board loses its reply to the chunk at 48: the upload starts over from
// the erase and ends whole, and the record counts two attempts.
TEST_F(Zalt, FirmwareUploadThatLosesAReplyEndsWholeOnTheSecondAttempt) {
  const auto port = board("b", {"--lose-reply", "3"});
  const auto image = makeImage("fw.bin", 5000, 7);
  auto run = zalt({"--port", port, "--tr_reset_bootloader", "--tr_firmware", image, "--report",
                   "report.jsonl"});
  EXPECT_EQ(run.status, 0) << run.out;
  // Each phrase is searched from the previous match in the raw output. The embedded "\n" also
  // makes "Upload attempt 2 of 3" and "Erasing started" adjacent lines.
  std::size_t at = 0;
  for (const char* said : {"Write failed at 48\n", "Upload attempt 2 of 3\nErasing started\n",
                           "Erase completed in ", "Writing FW -- SUCCESS!"}) {
    at = run.out.find(said, at);
    ASSERT_NE(at, std::string::npos) << said << " (in order)\n" << run.out;
  }
  // Success on the second attempt means no third attempt is started.
  EXPECT_EQ(run.out.find("Upload attempt 3"), std::string::npos) << run.out;
  rapidjson::Document record;
  // The report is parsed as one JSON document. The loop keeps the last step named ap_firmware.
  record.Parse(read("report.jsonl").c_str());
  ASSERT_FALSE(record.HasParseError()) << read("report.jsonl");
  const rapidjson::Value* firmware = nullptr;
  for (const auto& step : record["steps"].GetArray()) {
    if (std::string(step["name"].GetString()) == "ap_firmware") firmware = &step;
  }
  ASSERT_NE(firmware, nullptr) << read("report.jsonl");
  EXPECT_EQ(std::string((*firmware)["outcome"].GetString()), "succeeded");
  EXPECT_EQ((*firmware)["detail"]["attempts"].GetInt(), 2) << read("report.jsonl");
  const auto s = state("b");
  EXPECT_EQ(std::string(s["ap_firmware"]["md5"].GetString()), base::md5Hex(read("fw.bin")));
  // Two erases, one per attempt, and exactly one lost reply on the board's side.
  EXPECT_EQ(s["bootloader"]["erases"].GetInt(), 2);
  EXPECT_EQ(s["bootloader"]["lost_replies"].GetInt(), 1);
}

TEST_F(Zalt, FirmwareAloneTalksToTheBootloaderAlreadyThere) {
  const auto port = board("b");
  makeImage("fw.bin", 3000, 10);
  // The board is parked in its bootloader by an earlier run. This run names only --tr_firmware,
  // and still waits for the transition before uploading.
  ASSERT_EQ(zalt({"--port", port, "--tr_reset_bootloader"}).status, 0);
  auto run = zalt({"--port", port, "--tr_firmware", "fw.bin"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(inOrder(run.lines(),
                      {"serial", "Timeout, waiting for the transition to bootloader tocomplete: 1",
                       "using port " + port, "Writing FW -- ongoing..."}));
  EXPECT_NE(run.out.find("Writing FW -- SUCCESS!"), std::string::npos) << run.out;
  EXPECT_EQ(std::string(state("b")["ap_firmware"]["md5"].GetString()),
            base::md5Hex(read("fw.bin")));
}

// The command that failed is the one to run again: a board that already
// waits in its bootloader has reached the reset's goal, and the upload runs.
TEST_F(Zalt, ResetIntoTheBootloaderItAlreadyWaitsInSucceeds) {
  const auto port = board("b");
  makeImage("fw.bin", 3000, 11);
  // The first run puts the board in its bootloader, so the second reset finds nothing to reset.
  ASSERT_EQ(zalt({"--port", port, "--tr_reset_bootloader"}).status, 0);
  auto run = zalt({"--port", port, "--tr_reset_bootloader", "--tr_firmware", "fw.bin", "--report",
                   "report.jsonl"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(inOrder(run.lines(), {"Resetting the AP into bootloader -- ongoing...",
                                    "The board already waits in its bootloader: nothing to reset",
                                    "finished, returned nothing", "Writing FW -- SUCCESS!"}))
      << run.out;
  EXPECT_EQ(std::string(state("b")["ap_firmware"]["md5"].GetString()),
            base::md5Hex(read("fw.bin")));
  rapidjson::Document record;
  record.Parse(read("report.jsonl").c_str());
  ASSERT_FALSE(record.HasParseError()) << read("report.jsonl");
  // The whole run's outcome is "succeeded", not only the upload step's.
  EXPECT_STREQ(record["outcome"].GetString(), "succeeded");
}

// An image that cannot be read must fail the step before the board is erased.
TEST_F(Zalt, FirmwareStepNeverErasesForAnUnreadableImage) {
  const auto port = board("b");
  auto run = zalt({"--port", port, "--tr_reset_bootloader", "--tr_firmware", "missing.bin"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(inOrder(run.lines(), {"Writing FW -- ongoing..."}));
  EXPECT_NE(run.out.find("Error: Cannot read image file missing.bin"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Writing FW -- failure"), std::string::npos);
  const auto s = state("b");
  // Zero erases shows the board's flash was never touched.
  EXPECT_EQ(s["bootloader"]["erases"].GetInt(), 0);
}

// --- ports --------------------------------------------------------------------

TEST_F(Zalt, DumpOnTwoPortsWhereTheFirstAnswersNothing) {
  // "--silent-after 0" makes the first board answer nothing, so zalt moves on and dumps the second
  // board.
  const auto silent = board("silent", {"--silent-after", "0"});
  const auto good = board("good");
  auto run = zalt({"--port", silent, "--port", good, "--tr_dump_parameters"});
  EXPECT_EQ(run.status, 0) << run.out;
  ASSERT_EQ(dumpFiles().size(), 1u);
  // dumpFiles() is called again here; it still finds the single file asserted above.
  EXPECT_EQ(run.lines(), (std::vector<std::string>{
                             "serial", "using port " + silent, "No Tr. interface on this port",
                             "using port " + good, "Saving parameters into file -- ongoing...",
                             "Saved 249 parameters into \"" + dumpFiles()[0] + "\"",
                             "Saving parameters into file -- SUCCESS!", "", ""}));
  // rx_bytes above 0 shows zalt did send to the silent board before giving up on it.
  EXPECT_GT(state("silent")["link"]["rx_bytes"].GetUint64(), 0u) << "it was asked";
}

// When the first port answers, the dump is made from it only. The second port is still opened,
// which frames_sent confirms.
TEST_F(Zalt, DumpOnTwoAutopilotsDumpsTheFirstOnly) {
  write("small.txt", SMALL_BOARD);
  const auto first = board("first", {"--board", path("small.txt")});
  const auto second = board("second");
  auto run = zalt({"--port", first, "--port", second, "--tr_dump_parameters"});
  EXPECT_EQ(run.status, 0) << run.out;
  const auto files = dumpFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(run.lines(),
            (std::vector<std::string>{
                "serial", "using port " + first, "Saving parameters into file -- ongoing...",
                "Saved 6 parameters into \"" + files[0] + "\"",
                "Saving parameters into file -- SUCCESS!", "", "", "using port " + second}));
  // Whole numbers are written with ".0", as in Offsets_accel_yOffset=0.0 and Batt_cells=4.0. The
  // file order follows the board's list.
  EXPECT_EQ(read(files[0]),
            "Gain_roll=1.5\nOffsets_accel_xOffset=0.5\nOffsets_accel_yOffset=0.0\n"
            "Offsets_accel_zOffset=-0.25\nOffsets_gyro_xOffset=0.125\nBatt_cells=4.0\n");
  EXPECT_GT(state("second")["link"]["frames_sent"].GetUint64(), 0u) << "its session was opened";
}

TEST_F(Zalt, PortThatDoesNotExist) {
  // A port that does not exist prints two error lines, exits 1 and leaves no dump.
  auto alone = zalt({"--port", "/dev/zalt-no-such-port", "--tr_dump_parameters"});
  EXPECT_EQ(alone.status, 1) << alone.out;
  EXPECT_EQ(alone.lines(),
            (std::vector<std::string>{"serial", "using port /dev/zalt-no-such-port",
                                      "Could not open serial port /dev/zalt-no-such-port",
                                      "/dev/zalt-no-such-port: No such file or directory"}));
  EXPECT_TRUE(dumpFiles().empty());

  const auto port = board("b");
  auto withBoard =
      zalt({"--port", "/dev/zalt-no-such-port", "--port", port, "--tr_dump_parameters"});
  EXPECT_EQ(withBoard.status, 0) << withBoard.out;
  // The same missing port followed by a real board still succeeds and leaves one dump.
  EXPECT_EQ(dumpFiles().size(), 1u);
}

TEST_F(Zalt, ResetWithoutAnOpenablePortFails) {
  auto run = zalt({"--port", "/dev/zalt-no-such-port", "--tr_reset"});
  EXPECT_EQ(run.status, 1) << run.out;
  // Without an openable port the reset step is never started.
  EXPECT_EQ(run.out.find("Resetting AP board -- ongoing..."), std::string::npos);
}

// --- faults on the line -------------------------------------------------------

// Frames the board sends for one dump run with a warm cache, less the list.
class ZaltFaults : public Zalt {
 protected:
  // Runs one dump against a healthy board to warm the description cache,
  // then one more, and returns how many frames the session took before its parameter list.
  long long framesBeforeList(std::size_t* parametersOut = nullptr) {
    // Two dumps on two fresh boards. Frames are counted on the second, "probe", after the first
    // has warmed the description cache.
    for (const char* name : {"warm", "probe"}) {
      const auto port = board(name);
      auto run = zalt({"--port", port, "--tr_dump_parameters"});
      EXPECT_EQ(run.status, 0) << run.out;
    }
    // Removes the dumps so later dumpFiles() checks in the test start from empty.
    for (const auto& f : dumpFiles()) fs::remove(path(f));
    const auto s = state("probe");
    const auto count = s["parameters"].Size();
    if (parametersOut) *parametersOut = count;
    // The list: the count's answer and one answer per parameter.
    return static_cast<long long>(s["link"]["frames_sent"].GetUint64()) - 1 -
           static_cast<long long>(count);
  }
};

// The board goes silent after the count and ten parameters. A dump never
// replaces the offsets backup or leaves a file, and a verify never passes
// for agreement, although the file's one name was among the parameters
// read.
TEST_F(ZaltFaults, StepsFailOnAListCutShort) {
  std::size_t total = 0;
  const long long before = framesBeforeList(&total);
  write("offsets.properties", "Offsets_accel_xOffset=0.75\n");
  write("ref.properties", "Sys_board_id=1402\n");
  struct Case {
    const char* step;
    std::vector<std::string> options;
  } const cases[] = {
      {"Saving parameters into file", {"--tr_dump_offset_values", "--tr_dump_parameters"}},
      {"Verifying parameters", {"--tr_verify_parameters", "ref.properties"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Boards are named "0" and "1" from the case index. before + 1 + 10 covers the frames before
    // the list, the count's answer and ten parameter answers.
    const auto port =
        board(std::to_string(&c - cases), {"--silent-after", std::to_string(before + 1 + 10)});
    std::vector<std::string> args{"--port", port};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto run = zalt(args);
    EXPECT_EQ(run.status, 1) << run.out;
    // The cut-short message reports 10 against the probe's full parameter count.
    const std::string cut = "Could not read the whole parameter list: read 10 of " +
                            std::to_string(total) + " parameters";
    EXPECT_TRUE(inOrder(run.lines(), {std::string(c.step) + " -- ongoing...", cut,
                                      std::string(c.step) + " -- failure"}))
        << run.out;
    // Although --tr_dump_offset_values was requested, the existing backup must stay as it was.
    EXPECT_EQ(read("offsets.properties"), "Offsets_accel_xOffset=0.75\n") << "the backup stays";
    EXPECT_TRUE(dumpFiles().empty());
    // No verify summary appears, so nothing was reported as compared.
    EXPECT_EQ(run.out.find(" in file, "), std::string::npos) << run.out;
  }
}

TEST_F(ZaltFaults, CheckNotNullFailsOnAListCutShort) {
  std::size_t total = 0;
  const long long before = framesBeforeList(&total);
  // The session reads the list whole; the check's own reading stops after
  // five parameters.
  const auto port = board(
      "b", {"--silent-after", std::to_string(before + 1 + static_cast<long long>(total) + 1 + 5)});
  auto run = zalt({"--port", port, "--tr_check_parameters_not_null"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(inOrder(run.lines(), {"Checking parameters are not null -- ongoing...",
                                    "FAILURE: Could not read the whole parameter list: read 5 of " +
                                        std::to_string(total) + " parameters",
                                    "Checking parameters are not null -- failure"}));
  // No offset is reported as checked from a partial list.
  EXPECT_EQ(run.out.find("SUCCESS: checked"), std::string::npos);
}

// The board stops answering during a write: right after the list (the
// first set gets no echo), after one echo (the second set gets none; the
// sets go out together), or after both echoes (the first read-back gets no
// answer). Each error names the parameter and the port, and the step fails.
TEST_F(ZaltFaults, BoardGoesSilentMidWrite) {
  std::size_t total = 0;
  const long long before = framesBeforeList(&total);
  const struct {
    long long framesAfterList;
    std::string error;
  } cases[] = {
      {0, "Could not write Sys_autostart on the board on {port}: no answer (GENERIC_TIMEOUT)"},
      {1,
       "Could not write BoardTavikMini_modules_uMux on the board on {port}: no answer "
       "(GENERIC_TIMEOUT)"},
      {2, "No answer from the board on {port} when reading back parameter Sys_autostart"},
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::string name = "b" + std::to_string(round++);
    // framesAfterList counts frames after the session's full list read, so 0, 1 and 2 place the
    // silence exactly as described above.
    const auto port = board(
        name, {"--silent-after",
               std::to_string(before + 1 + static_cast<long long>(total) + c.framesAfterList)});
    write("set.properties", "Sys_autostart=4002\nBoardTavikMini_modules_uMux=2\n");
    auto run = zalt({"--port", port, "--tr_write_parameters", "set.properties"});
    EXPECT_EQ(run.status, 1) << run.out;
    std::string error = c.error;
    // "{port}" is 6 characters and is replaced by the real port name.
    error.replace(error.find("{port}"), 6, port);
    EXPECT_TRUE(inOrder(
        run.lines(), {"Writing parameters -- ongoing...", error, "Writing parameters -- failure"}));
    const auto values = parameters(state(name));
    // at() throws if the name is missing. In every case the first set reached the board, even when
    // its echo did not come back.
    EXPECT_EQ(values.at("Sys_autostart"), 4002.0) << "the first write arrived (its echo may not)";
  }
}

// --- the whole sequence ---------------------------------------------------------

TEST_F(Zalt, WholeSequenceRunsTheStepsInTheirFixedOrder) {
  const auto port = board("b");
  write("set.properties", "Sys_autostart=4003\n");
  write("offsets.properties", "Offsets_accel_xOffset=0.0125\n");
  const auto app = makeImage("app.bin", 8000, 5);
  const auto fw = makeImage("fw.bin", 960, 6);
  // Options in another order than the steps.
  auto run = zalt({"--tr_firmware", fw, "--esp_read_mac", "--tr_reset_bootloader", "--esp_firmware",
                   app, "--tr_esp_reset_bootloader", "--tr_esp_transfer_bridge_state",
                   "--tr_check_parameters_not_null", "--tr_write_parameters", "set.properties",
                   "--tr_dump_parameters", "--tr_verify_parameters", "set.properties", "--tr_reset",
                   "--tr_write_offset_values", "--tr_dump_offset_values", "--port", port});
  // Only step headers and countdown lines are kept, so the order check ignores per-parameter
  // detail.
  std::vector<std::string> heads;
  for (const auto& line : run.lines()) {
    if (line.ends_with(" -- ongoing...") || line.starts_with("Timeout, waiting"))
      heads.push_back(line);
  }
  EXPECT_EQ(heads, (std::vector<std::string>{
                       "Saving parameters into file -- ongoing...",
                       "Writing parameters -- ongoing...",
                       "Resetting AP board -- ongoing...",
                       "Saving parameters into file -- ongoing...",
                       "Verifying parameters -- ongoing...",
                       "Writing parameters -- ongoing...",
                       "Timeout, waiting while the parameters are being written: ",
                       "Checking parameters are not null -- ongoing...",
                       "Writing parameters -- ongoing...",
                       "Writing parameters -- ongoing...",
                       "Timeout, waiting while the parameters are being written: ",
                       "Resetting AP board -- ongoing...",
                       "Timeout, waiting while EPS is transferring to bootloader state...: 1",
                       "Writing ESP firmware -- ongoing...",
                       // The board is bridged now: no autopilot answers for
                       // the reset into the bootloader, and the firmware
                       // upload finds no bootloader.
                       "Reading MAC address from ESP -- ongoing...",
                       "Timeout, waiting for the transition to bootloader tocomplete: 1",
                       "Writing FW -- ongoing...",
                   }))
      << run.out;
  // Both AP bootloader steps fail because the board is in bridge mode; the ESP write and the MAC
  // read still succeed.
  EXPECT_EQ(run.status, 1) << "the reset into the bootloader and the upload failed";
  EXPECT_TRUE(contains(run.lines(), "Writing ESP firmware -- SUCCESS!"));
  EXPECT_TRUE(contains(run.lines(), "Reading MAC address from ESP -- SUCCESS!"));
  EXPECT_TRUE(contains(run.lines(), "Writing FW -- failure"));
  const auto s = state("b");
  const auto values = parameters(s);
  EXPECT_EQ(values.at("Sys_autostart"), 4003.0);
  EXPECT_EQ(values.at("BoardTavikMini_modules_uMux"), 2.0);
  // Booting once after --tr_reset and once after the ESP bridge reset, ending in "bridge".
  EXPECT_EQ(modes(s),
            (std::vector<std::string>{"autopilot", "booting", "autopilot", "booting", "bridge"}));
  // The AP upload failed before any erase.
  EXPECT_EQ(s["bootloader"]["erases"].GetInt(), 0);
  // Only --tr_dump_parameters leaves a dated file; the offsets dump goes to offsets.properties.
  EXPECT_EQ(dumpFiles().size(), 1u);
}

}  // namespace
