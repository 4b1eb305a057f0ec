// The sequencer in process, as the window runs it: one sequencer per action.
#include "provisioning/command_serial.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "sim/testing/board_process.h"

namespace zalt {
namespace {

namespace fs = std::filesystem;

// Runs the test in a scratch directory as the working directory, where the
// sequencer writes its dumps and its description cache.
class InScratchDirectory : public ::testing::Test {
 protected:
  std::vector<fs::path> dumps() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".properties") files.push_back(e.path());
    }
    return files;
  }
  const base::testing::WorkingScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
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
// one (the command line) the whole file is written. The review is asked only
// when the board differs and lists every name of the file; a cancel is its
// own outcome and ends the run.
TEST_F(InScratchDirectory, TheReviewChoosesWhatTheFileWriteSends) {
  std::ofstream("board.txt") << "Gain_roll = 1.5\nGain_pitch = 2.5\nGain_yaw = 3.5\n";
  std::ofstream("gains.properties") << "Gain_roll=3\nGain_yaw=3.5\nGain_pitch=4\n";
  std::ofstream("extra.properties") << "Gain_roll=3\nTrim_extra=7\n";
  std::ofstream("same.properties") << "Gain_roll=1.5\nGain_yaw=3.5\n";
  const ParameterWriteReview pitch_only = [](const ParameterReview&, const ParameterSet& file) {
    return std::optional(chosen_parameters(file, {"Gain_pitch"}));
  };
  const ParameterWriteReview none = [](const ParameterReview&, const ParameterSet&) {
    return std::optional(ParameterSet{});
  };
  const ParameterWriteReview cancel = [](const ParameterReview&, const ParameterSet&) {
    return std::optional<ParameterSet>();
  };
  const std::string differs = "3 in file, 2 differ, 1 unchanged, 0 not on the board, 0 only on the board";
  struct Case {
    const char* name;
    const char* file;
    ParameterWriteReview review;
    std::vector<std::string> asked;  // the summaries the review was asked with
    std::vector<std::string> updated;
    std::string outcome;  // of the write step
    const char* says;     // a console line
    bool run_goes_on;
  };
  const Case cases[] = {
      {"no review", "gains.properties", nullptr, {}, {"Gain_roll", "Gain_pitch"}, "succeeded",
       "Writing parameters -- SUCCESS!", true},
      {"one row chosen", "gains.properties", pitch_only, {differs}, {"Gain_pitch"}, "succeeded",
       "Writing parameters -- SUCCESS!", true},
      {"nothing chosen", "gains.properties", none, {differs}, {}, "succeeded", "Nothing written",
       true},
      {"cancelled", "gains.properties", cancel, {differs}, {}, "cancelled",
       "Writing parameters -- cancelled", false},
      {"already holds every value", "same.properties", cancel, {}, {}, "succeeded",
       "nothing to write: the board already holds every value", true},
      {"a name not on the board", "extra.properties", pitch_only,
       {"2 in file, 1 differ, 0 unchanged, 1 not on the board, 2 only on the board"}, {},
       "failed", "Not on ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::testing::BoardProcess board({"--board", (dir_ / "board.txt").string()});
    Options options;
    options.tr_write_parameters = c.file;
    options.sys_wait_parameters = 0;
    options.tr_reset_bootloader = true;  // a later step
    options.port = {board.port()};
    CommandSerial sequencer(options);
    std::vector<std::string> asked;
    if (c.review) {
      sequencer.review_write = [&](const ParameterReview& review, const ParameterSet& file) {
        asked.push_back(review.summary());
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
    EXPECT_EQ(asked, c.asked);
    EXPECT_NE(console.find(c.says), std::string::npos) << console;
    BoardRecord record = sequencer.record();
    ASSERT_NE(record.find("parameter_write"), nullptr);
    EXPECT_EQ(record.find("parameter_write")->outcome, c.outcome);
    EXPECT_EQ(console.find("Resetting the AP into bootloader") != std::string::npos, c.run_goes_on)
        << console;
    if (!c.run_goes_on) {
      EXPECT_EQ(record.outcome(), "cancelled");
    }
  }
}

}  // namespace
}  // namespace zalt
