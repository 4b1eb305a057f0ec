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

// The window's review decides what a parameter file's write sends; without
// one (the command line) the whole file is written.
TEST_F(InScratchDirectory, TheReviewChoosesWhatTheFileWriteSends) {
  std::ofstream("board.txt") << "Gain_roll = 1.5\nGain_pitch = 2.5\nGain_yaw = 3.5\n";
  std::ofstream("gains.properties") << "Gain_roll=3\nGain_yaw=3.5\nGain_pitch=4\nTrim_extra=7\n";
  struct Case {
    const char* name;
    ParameterWriteReview review;
    std::vector<std::string> updated;
    bool run_goes_on;
  };
  const Case cases[] = {
      {"no review", nullptr, {"Gain_roll", "Gain_pitch"}, true},
      {"one row chosen",
       [](const ParameterReview&, const ParameterSet& file) {
         return std::optional(chosen_parameters(file, {"Gain_pitch"}));
       },
       {"Gain_pitch"},
       true},
      {"nothing to write",
       [](const ParameterReview&, const ParameterSet&) { return std::optional(ParameterSet{}); },
       {},
       true},
      {"cancelled",
       [](const ParameterReview&, const ParameterSet&) -> std::optional<ParameterSet> {
         return std::nullopt;
       },
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::testing::BoardProcess board({"--board", (dir_ / "board.txt").string()});
    Options options;
    options.tr_write_parameters = "gains.properties";
    options.sys_wait_parameters = 0;
    options.tr_reset_bootloader = true;  // a later step
    options.port = {board.port()};
    CommandSerial sequencer(options);
    std::vector<std::string> summaries;
    if (c.review) {
      sequencer.review_write = [&](const ParameterReview& review, const ParameterSet& file) {
        summaries.push_back(review.summary());
        return c.review(review, file);
      };
    }
    ::testing::internal::CaptureStdout();
    sequencer();
    const std::string console = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> updated;
    for (const char* name : {"Gain_roll", "Gain_yaw", "Gain_pitch"}) {
      if (console.find(std::string("successfully updated ") + name) != std::string::npos) {
        updated.push_back(name);
      }
    }
    EXPECT_EQ(updated, c.updated) << console;
    if (c.review) {
      EXPECT_EQ(summaries,
                std::vector<std::string>{
                    "4 in file, 2 differ, 1 unchanged, 1 not on the board, 0 only on the board"});
    }
    EXPECT_EQ(console.find("Nothing written") != std::string::npos, c.updated.empty()) << console;
    EXPECT_EQ(console.find("Resetting the AP into bootloader") != std::string::npos, c.run_goes_on)
        << console;
  }
}

// A review that chooses none of the names that differ writes nothing, and
// the write succeeds: those values stay as the technician chose.
TEST_F(InScratchDirectory, AReviewThatTicksNothingSucceedsWithoutWriting) {
  std::ofstream("board.txt") << "Gain_roll = 1.5\nGain_pitch = 2.5\n";
  std::ofstream("gains.properties") << "Gain_roll=3\nGain_pitch=2.5\n";
  sim::testing::BoardProcess board({"--board", (dir_ / "board.txt").string()});
  Options options;
  options.tr_write_parameters = "gains.properties";
  options.sys_wait_parameters = 0;
  options.port = {board.port()};
  CommandSerial sequencer(options);
  sequencer.review_write = [](const ParameterReview& review, const ParameterSet&) {
    EXPECT_FALSE(review.agrees());
    return std::optional(ParameterSet{});
  };
  ::testing::internal::CaptureStdout();
  sequencer();
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sequencer.succeeded()) << console;
  EXPECT_EQ(console.find("successfully updated"), std::string::npos) << console;
}

}  // namespace
}  // namespace zalt
