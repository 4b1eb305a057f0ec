// End-to-end tests of parameter traffic with requests in flight: trov reads
// the whole list of zalt-board under each board model and fault (clean, byte
// loss, a board that holds only two requests, answers out of order), and with
// one request at a time; every run must list every parameter. A restore
// under byte loss must land every value on the board.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "sim/testing/board_process.h"
#include "tests/e2e/zalt_fixture.h"

namespace {

using sim::testing::BoardProcess;

std::size_t lines(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(ParamWindow, WholeListUnderEveryBoardModelAndFault) {
  struct Case {
    const char* what;
    std::vector<std::string> board;
    std::string window;
  } const cases[] = {
      {"clean, 1 ms turnaround", {"--latency", "0.001"}, "16"},
      {"one request at a time", {"--latency", "0.001"}, "1"},
      {"0.2 % byte loss, seed 1", {"--drop-rate", "0.002", "--seed", "1"}, "16"},
      {"0.2 % byte loss, seed 2", {"--drop-rate", "0.002", "--seed", "2"}, "16"},
      {"1 % byte loss, seed 1", {"--drop-rate", "0.01", "--seed", "1"}, "16"},
      {"1 % byte loss, seed 2", {"--drop-rate", "0.01", "--seed", "2"}, "16"},
      {"a board that holds two requests", {"--latency", "0.001", "--max-pending", "2"}, "16"},
      {"answers out of order", {"--latency", "0.001", "--jitter", "0.004"}, "16"},
  };
  for (const auto& c : cases) {
    BoardProcess board(c.board);
    const auto run = BoardProcess::runProgram(
        std::string(ZALT_BIN_DIR) + "/proto/trov",
        {"--no-cache", "--window", c.window, "serial:" + board.port(), "params"},
        std::chrono::minutes(2));
    EXPECT_EQ(run.status, 0) << c.what << "\n" << run.err;
    EXPECT_EQ(lines(run.out), 249u) << c.what << "\n" << run.err;
  }
}

class ParamWindowBoard : public zalt_e2e::ZaltFixture {};

// A byte in a hundred lost both ways: a third of the exchanges fail, and
// frames cut short swallow the next ones. The restore asks again until every
// write and read-back is answered.
TEST_F(ParamWindowBoard, RestoreUnderByteLossLandsEveryValue) {
  board("clean");
  std::map<std::string, double> wanted;
  std::string file;
  for (const auto& [name, value] : parameters(state("clean"))) {
    if (name.ends_with("_max") && value >= 900 && value <= 2100) {
      wanted[name] = value - 1;
      file += name + "=" + std::to_string(static_cast<int>(value - 1)) + "\n";
    }
  }
  ASSERT_GE(wanted.size(), 10u);
  write("set.properties", file);
  const auto port = board("lossy", {"--drop-rate", "0.01", "--seed", "1"});
  const auto run = BoardProcess::runProgram(
      zalt_e2e::zaltProgram(),
      {"--port", port, "--sys_wait_parameters", "0", "--tr_write_parameters", "set.properties"},
      std::chrono::minutes(2), dir_.string());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const auto onBoard = parameters(state("lossy"));
  for (const auto& [param, value] : wanted) EXPECT_EQ(onBoard.at(param), value) << param;
}

// A board that holds two requests refuses what is sent beyond them: the
// window comes down to what the board takes instead of losing most requests
// of every round.
TEST_F(ParamWindowBoard, WindowComesDownToWhatTheBoardHolds) {
  const auto port = board("two", {"--latency", "0.001", "--max-pending", "2"});
  const auto run = BoardProcess::runProgram(
      std::string(ZALT_BIN_DIR) + "/proto/trov",
      {"--no-cache", "--window", "16", "serial:" + port, "params"}, std::chrono::minutes(2));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lines(run.out), 249u);
  // Without the window coming down the board refuses three requests for
  // every parameter it answers.
  EXPECT_LT(state("two")["link"]["refused_requests"].GetUint64(), 249u);
}

}  // namespace
