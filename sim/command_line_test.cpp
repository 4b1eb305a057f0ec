// zalt-board's command line: --set values per board or for every board,
// board files per board through "{n}", --start-in, and the options that do
// not go together.
#include "sim/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/scratch_dir.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// Reads the value the model holds for a named parameter.
float valueOf(const BoardModel& model, const std::string& name) {
  return model.parameters.at(*model.findParameter(name)).value;
}

TEST(ParameterSettingTest, ReadsBoardNameAndValueOrSaysWhatIsWrong) {
  struct Case {
    const char* text;
    int board;
    const char* name;
    float value;
  };
  // The cases trace the prefix rule: only digits before the first colon make a board, and
  // otherwise the colon stays in the name.
  for (const auto& c : std::vector<Case>{
           {"Batt_cells=3", 0, "Batt_cells", 3},
           {"2:Offsets_accel_xOffset=0.222", 2, "Offsets_accel_xOffset", 0.222f},
           {"64:A=-1e-5", 64, "A", -1e-5f},
           {"x:y=1", 0, "x:y", 1},    // not a number before the colon: part of the name
           {"1x:y=1", 0, "1x:y", 1},  // nor digits followed by more
       }) {
    SCOPED_TRACE(c.text);
    const ParameterSetting s = parseParameterSetting(c.text);
    EXPECT_EQ(s.board, c.board);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.value, c.value);
  }
  // Each text breaks one check: no '=', an empty value, an empty name with or without a prefix,
  // boards 0 and 65 outside 1..64, and value texts the number reader refuses.
  for (const char* bad :
       {"Batt_cells", "Batt_cells=", "=3", "2:=3", "0:A=1", "65:A=1", "A=three", "A=3x", "A=inf"}) {
    EXPECT_THROW(parseParameterSetting(bad), std::invalid_argument) << bad;
  }
}

// Every marker is replaced, and a pattern without a marker comes back unchanged.
TEST(ParameterSettingTest, BoardFileNumberStandsForEveryMarker) {
  EXPECT_EQ(boardFileFor("b-{n}.json", 2), "b-2.json");
  EXPECT_EQ(boardFileFor("{n}/b{n}", 12), "12/b12");
  EXPECT_EQ(boardFileFor("b.json", 3), "b.json");
  EXPECT_EQ(boardFileFor("{n", 3), "{n");
}

class BoardCommandLineTest : public ::testing::Test {
 protected:
  // Test files go into the scratch directory; path() gives the full name to pass on the command
  // line.
  std::string path(const std::string& name) const { return (dir / name).string(); }

  const base::testing::ScratchDir scratch;
  const fs::path dir = scratch.path();
};

TEST_F(BoardCommandLineTest, EachBoardStartsWithTheSettingsMeantForItInOrder) {
  BoardCommandLine line;
  // Tracing board 3: xOffset gets only the every-board 0.111, while Batt_cells gets 6 from "3:"
  // and then 5 from the every-board setting that follows it.
  line.parse({"--count", "3", "--set", "Offsets_accel_xOffset=0.111", "--set",
              "2:Offsets_accel_xOffset=0.222", "--set", "3:Batt_cells=6", "--set", "Batt_cells=5"});
  const BoardModel builtIn = defaultModel();
  std::vector<BoardModel> models;
  for (int board = 1; board <= 3; ++board) models.push_back(line.modelFor(board));
  EXPECT_EQ(valueOf(models[0], "Offsets_accel_xOffset"), 0.111f);
  EXPECT_EQ(valueOf(models[1], "Offsets_accel_xOffset"), 0.222f) << "a later setting wins";
  EXPECT_EQ(valueOf(models[2], "Offsets_accel_xOffset"), 0.111f);
  EXPECT_EQ(valueOf(models[2], "Batt_cells"), 5.0f) << "every board's setting came later";
  // A parameter that no setting names keeps its built-in value.
  EXPECT_EQ(valueOf(models[0], "Offsets_gyro_xOffset"), valueOf(builtIn, "Offsets_gyro_xOffset"));
}

TEST_F(BoardCommandLineTest, BoardFileWithItsNumberGivesEachBoardItsOwnFile) {
  for (int board : {1, 2}) {
    // Board k's file gives Batt_cells the value k + 2 (range 1..14, whole numbers) and
    // Offsets_accel_xOffset the value 0.0k (range -2..2).
    std::ofstream(path("b-" + std::to_string(board) + ".txt"))
        << "Batt_cells = " << board + 2 << " 1 14 int\nOffsets_accel_xOffset = 0.0" << board
        << " -2 2\n";
  }
  BoardCommandLine line;
  line.parse({"--count", "2", "--board", path("b-{n}.txt"), "--set", "2:Batt_cells=9"});
  const BoardModel one = line.modelFor(1), two = line.modelFor(2);
  EXPECT_EQ(valueOf(one, "Batt_cells"), 3.0f);
  EXPECT_EQ(valueOf(one, "Offsets_accel_xOffset"), 0.01f);
  EXPECT_EQ(valueOf(two, "Batt_cells"), 9.0f) << "settings go on top of the board file";
  EXPECT_EQ(valueOf(two, "Offsets_accel_xOffset"), 0.02f);

  // Three boards ask for b-3.txt, which was never written: board 2 still loads, and board 3 throws
  // with that path in the message.
  BoardCommandLine three;
  three.parse({"--count", "3", "--board", path("b-{n}.txt")});
  EXPECT_NO_THROW(three.modelFor(2));
  try {
    three.modelFor(3);
    ADD_FAILURE() << "board 3 has no file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path("b-3.txt")), std::string::npos) << e.what();
  }
}

// A board never starts with another value than asked: a value the board
// would clamp or round, or a name it does not have, stops it.
TEST_F(BoardCommandLineTest, SettingsTheBoardWouldChangeAreRefused) {
  struct Case {
    const char* setting;
    const char* error;
  };
  // The expected texts carry the built-in board's ranges: 1..14 in whole numbers for Batt_cells
  // and -2..2 for the offset.
  for (const auto& c : std::vector<Case>{
           {"Batt_cells=15", "Batt_cells = 15 is outside its range 1..14"},
           {"Batt_cells=0", "outside its range"},
           {"Batt_cells=4.5", "Batt_cells takes whole numbers, not 4.5"},
           {"Offsets_accel_xOffset=3", "outside its range -2..2"},
           {"No_such_parameter=1", "the board has no parameter No_such_parameter"},
       }) {
    SCOPED_TRACE(c.setting);
    BoardCommandLine line;
    line.parse({"--set", c.setting});
    try {
      line.modelFor(1);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // The ends of each range are themselves accepted.
  BoardCommandLine edges;
  edges.parse({"--set", "Batt_cells=14", "--set", "Offsets_accel_xOffset=-2"});
  const BoardModel m = edges.modelFor(1);
  EXPECT_EQ(valueOf(m, "Batt_cells"), 14.0f);
  EXPECT_EQ(valueOf(m, "Offsets_accel_xOffset"), -2.0f);
}

TEST_F(BoardCommandLineTest, OptionsThatDoNotGoTogetherAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // empty: accepted
  };
  // The third and eighth cases show that the checks run after all options are read: --count comes
  // after --set, and a later --start-in autopilot cancels bootloader.
  for (const auto& c : std::vector<Case>{
           {{"--count", "2", "--set", "3:Batt_cells=4"}, "--set 3:Batt_cells: there are 2 boards"},
           {{"--set", "2:Batt_cells=4"}, "--set 2:Batt_cells: there is 1 board"},
           {{"--set", "2:Batt_cells=4", "--count", "2"}, ""},  // checked after every option
           {{"--set", "Batt_cells"}, "option --set: expected [N:]NAME=VALUE"},
           {{"--start-in", "bridge"}, "expected autopilot or bootloader"},
           {{"--start-in", "bootloader", "--esp-only"}, "not with --esp-only"},
           {{"--start-in", "bootloader", "--ap-image", "fw.bin"}, "not with --ap-image"},
           {{"--start-in", "bootloader", "--start-in", "autopilot", "--esp-only"}, ""},
           {{"--count", "2", "--tcp", "5000"}, "--tcp and --udp serve a single board"},
       }) {
    // Every case has at least two arguments, which the trace line indexes.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    BoardCommandLine line;
    // An empty error text marks a case that must parse without throwing.
    if (std::string(c.error).empty()) {
      EXPECT_NO_THROW(line.parse(c.args));
      continue;
    }
    try {
      line.parse(c.args);
      ADD_FAILURE() << "accepted";
    } catch (const OptionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST_F(BoardCommandLineTest, StartInBootloaderAndPerBoardOptions) {
  BoardCommandLine line;
  // Board 2's state file gets its number before the extension, and board 3's MAC offset is 3 - 1 =
  // 2.
  line.parse({"--count", "3", "--start-in", "bootloader", "--state", "b.json"});
  EXPECT_TRUE(line.optionsFor(2).startInBootloader);
  EXPECT_EQ(line.optionsFor(2).stateFile, "b-2.json");
  EXPECT_EQ(line.optionsFor(3).espMacOffset, 2u);
  BoardCommandLine plain;
  // With no arguments, the board starts in its autopilot.
  plain.parse({});
  EXPECT_FALSE(plain.optionsFor(1).startInBootloader);
  const std::string help = plain.help();
  // The help text must show the option syntax and the {n} example.
  for (const char* text : {"--set [N:]NAME=VALUE", "--start-in MODE", "b-{n}.json"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace sim
