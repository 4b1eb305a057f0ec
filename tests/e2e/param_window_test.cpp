// End-to-end tests of the parameter list with requests in flight: trov reads
// the whole list of zalt-board under each board model and fault (clean, byte
// loss, a board that holds only two requests, answers out of order), and with
// one request at a time; every run must list every parameter.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "sim/testing/board_process.h"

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

}  // namespace
