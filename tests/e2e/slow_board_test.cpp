// End-to-end tests of zalt against a board slower than the request time-out:
// zalt-board answers every request after 0.3 s, so every request is sent
// twice and every answer arrives twice, the second copy while the next
// request waits. The parameter dump and the parameter write must still give
// the board's values and land on the board (its state file is the truth).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/testing/board_process.h"
#include "tests/e2e/zalt_fixture.h"

namespace {

namespace fs = std::filesystem;
using sim::testing::BoardProcess;

// A few parameters, no components: the session is quick even when slow.
const char* const SLOW_BOARD = R"({
  "parameters": [
    {"name": "Gain_roll", "value": 1.5, "min": 0, "max": 10},
    {"name": "Gain_pitch", "value": 0.75, "min": 0, "max": 10},
    {"name": "Offsets_accel_xOffset", "value": 0.5},
    {"name": "Offsets_gyro_zOffset", "value": -0.25},
    {"name": "Batt_cells", "value": 4, "min": 1, "max": 14, "integer": true},
    {"name": "Sys_board_id", "value": 1402, "integer": true}
  ],
  "components": []
})";

class SlowBoard : public zalt_e2e::ZaltFixture {
 protected:
  void SetUp() override {
    ZaltFixture::SetUp();
    write("model.json", SLOW_BOARD);
  }
  // Starts a slow board with the state file "<name>.json".
  void startBoard(const std::string& name) {
    port_ = board(name, {"--board", path("model.json"), "--latency", "0.3"});
  }

  BoardProcess::Outcome zalt(std::vector<std::string> args) const {
    std::vector<std::string> argv{"--port", port_, "--sys_wait_parameters", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    return BoardProcess::runProgram(zalt_e2e::zaltProgram(), argv, std::chrono::minutes(2),
                                    dir_.string());
  }

  // Stops the board; its parameters from the state file, in board order
  // (parameters() gives them by name).
  std::vector<std::pair<std::string, double>> boardParameters(const std::string& name) {
    const auto s = state(name);
    std::vector<std::pair<std::string, double>> out;
    if (s.HasParseError()) return out;
    for (const auto& p : s["parameters"].GetArray())
      out.emplace_back(p["name"].GetString(), p["value"].GetDouble());
    return out;
  }

  static bool hasLine(const std::string& out, const std::string& wanted) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line == wanted) return true;
    }
    return false;
  }

  std::string port_;
};

TEST_F(SlowBoard, DumpIsWholeAndHoldsTheBoardsValues) {
  startBoard("slow");
  const auto run = zalt({"--tr_dump_parameters"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(hasLine(run.out, "Saving parameters into file -- SUCCESS!")) << run.out;
  std::vector<std::string> dumps;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().extension() == ".properties") dumps.push_back(e.path().filename().string());
  }
  ASSERT_EQ(dumps.size(), 1u) << run.out;

  std::vector<std::pair<std::string, double>> dumped;
  std::istringstream in(sim::testing::readText(path(dumps[0])));
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    dumped.emplace_back(line.substr(0, eq), std::stod(line.substr(eq + 1)));
  }
  const auto onBoard = boardParameters("slow");
  ASSERT_EQ(onBoard.size(), 6u);
  EXPECT_EQ(dumped, onBoard);
}

TEST_F(SlowBoard, WrittenValuesLandOnTheBoardAndAClampedOneIsAnError) {
  struct Case {
    const char* what;
    const char* file;
    int status;
    std::vector<std::string> lines;
    std::map<std::string, double> after;
  } const cases[] = {
      {"three changed, one untouched",
       "Gain_roll=2.5\nBatt_cells=6\nOffsets_accel_xOffset=0.5\nOffsets_gyro_zOffset=0.125\n",
       0,
       {"successfully updated Gain_roll: old 1.500000, new 2.500000",
        "untouched Offsets_accel_xOffset: value 0.500000",
        "successfully updated Offsets_gyro_zOffset: old -0.250000, new 0.125000",
        "successfully updated Batt_cells: old 4.000000, new 6.000000",
        "Writing parameters -- SUCCESS!"},
       {{"Gain_roll", 2.5},
        {"Gain_pitch", 0.75},
        {"Offsets_gyro_zOffset", 0.125},
        {"Batt_cells", 6.0}}},
      {"the board clamps the first value",
       "Gain_roll=50\nGain_pitch=3\n",
       1,
       {"update error Gain_roll", "successfully updated Gain_pitch: old 0.750000, new 3.000000",
        "Writing parameters -- failure"},
       {{"Gain_roll", 10.0}, {"Gain_pitch", 3.0}}},
  };
  for (const auto& c : cases) {
    const std::string name = "slow-" + std::to_string(&c - cases);
    startBoard(name);
    write("set.properties", c.file);
    const auto run = zalt({"--tr_write_parameters", "set.properties"});
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.out << run.err;
    for (const auto& line : c.lines) EXPECT_TRUE(hasLine(run.out, line)) << line << "\n" << run.out;
    auto onBoard = parameters(state(name));
    for (const auto& [param, value] : c.after) EXPECT_EQ(onBoard[param], value) << c.what << param;
  }
}

}  // namespace
