// The sequencer in process, as the window runs it: one sequencer per action.
#include "provisioning/command_serial.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/testing/board_process.h"

namespace zalt {
namespace {

namespace fs = std::filesystem;

// Runs the test in a scratch directory as the working directory, where the
// sequencer writes its dumps and its description cache.
class InScratchDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zalt-seq-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::vector<fs::path> dumps() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".properties") files.push_back(e.path());
    }
    return files;
  }
  fs::path dir_, previous_;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The next board on the bench gets a backup of its own: a second dump in
// the same program never takes the place of the first.
TEST_F(InScratchDirectory, EveryDumpKeepsItsOwnFile) {
  std::ofstream("first.txt") << "Gain_roll = 1.5 0 10\n";
  std::ofstream("second.txt") << "Gain_roll = 2.5 0 10\n";
  sim::testing::BoardProcess first({"--board", (dir_ / "first.txt").string()});
  sim::testing::BoardProcess second({"--board", (dir_ / "second.txt").string()});
  for (const auto* board : {&first, &second}) {
    Options options;
    options.tr_dump_parameters = true;
    options.port = {board->port()};
    CommandSerial sequencer(options);
    sequencer();
    EXPECT_TRUE(sequencer.succeeded());
  }
  std::vector<std::string> contents;
  for (const auto& file : dumps()) contents.push_back(slurp(file));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"Gain_roll=1.5\n", "Gain_roll=2.5\n"}));
}

}  // namespace
}  // namespace zalt
