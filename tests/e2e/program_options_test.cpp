// Every program meets a newcomer the same way: -h and --help print the usage
// on standard output and end with 0, --version prints the one version (zalt
// has none: its option grammar is fixed), and a bad option ends with 2, the
// error on standard error with the program's name in front (zalt-gui
// discards any other command line and opens its window: the GUI tests
// check that).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/version.h"
#include "sim/testing/board_process.h"

namespace {

using sim::testing::BoardProcess;

struct Program {
  const char* path;  // in the build directory
  const char* name;
  bool hasVersion;
  bool refusesBadOptions = true;
};

constexpr Program PROGRAMS[] = {
    {"/proto/trov", "trov", true},
    {"/miniloader/zalt-miniloader", "zalt-miniloader", true},
    {"/espflash/zalt-esp", "zalt-esp", true},
    {"/sim/zalt-board", "zalt-board", true},
    {"/provisioning/zalt", "zalt", false},
    {"/gui/zalt-gui", "zalt-gui", true, false},
};

BoardProcess::Outcome run(const Program& program, const std::vector<std::string>& args) {
  return BoardProcess::runProgram(std::string(ZALT_BIN_DIR) + program.path, args,
                                  std::chrono::seconds(30));
}

TEST(ProgramOptions, HelpAndVersionEndWithZero) {
  for (const auto& program : PROGRAMS) {
    std::vector<std::vector<std::string>> asks = {{"-h"}, {"--help"}};
    if (program.hasVersion) asks.push_back({"--version"});
    for (const auto& args : asks) {
      SCOPED_TRACE(std::string(program.name) + " " + args[0]);
      const auto o = run(program, args);
      EXPECT_EQ(o.status, 0) << o.out << o.err;
      EXPECT_NE(o.out.find(program.name), std::string::npos) << o.out;
      EXPECT_EQ(o.err, "");
      if (args[0] == "--version") {
        EXPECT_EQ(o.out, std::string(program.name) + " " + base::VERSION + "\n");
      } else {
        EXPECT_NE(o.out.find("usage: "), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("xit status"), std::string::npos) << "the exit statuses are listed\n"
                                                               << o.out;
      }
    }
  }
}

TEST(ProgramOptions, BadOptionEndsWithTwoAndTheErrorOnStandardError) {
  for (const auto& program : PROGRAMS) {
    if (!program.refusesBadOptions) continue;
    std::vector<std::vector<std::string>> bad = {{"--no-such-option"}};
    if (!program.hasVersion) bad.push_back({"--version"});
    for (const auto& args : bad) {
      SCOPED_TRACE(std::string(program.name) + " " + args[0]);
      const auto o = run(program, args);
      EXPECT_EQ(o.status, 2) << o.out << o.err;
      EXPECT_EQ(o.out, "");
      EXPECT_NE(o.err.find(std::string(program.name) + ": "), std::string::npos) << o.err;
      EXPECT_NE(o.err.find(args[0]), std::string::npos) << "the error names the option\n" << o.err;
    }
  }
}

}  // namespace
