// Every board at once, in process: one sequencer per board on its own
// thread, against virtual boards played by one zalt-board process.
#include "provisioning/every_board.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/testing/scratch_dir.h"
#include "provisioning/events.h"
#include "sim/testing/board_process.h"

namespace zalt {
namespace {

namespace fs = std::filesystem;

class EveryBoardInProcess : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  const base::testing::WorkingScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
};

// Three boards and a silent one at once: each board's events carry it, each
// gets its own record and backup, and the silent one runs no later step.
TEST_F(EveryBoardInProcess, EachBoardHasItsOwnEventsRecordAndBackup) {
  std::ofstream("t.properties") << "Sys_autostart=4002\n";
  sim::testing::BoardProcess boards({"--count", "3", "--state", (dir_ / "b.json").string()},
                                    std::chrono::seconds(5), 3);
  sim::testing::BoardProcess silent({"--silent-after", "0"});
  std::vector<trov::PortEntry> ports;
  for (const std::string& port : boards.ports()) ports.push_back({port, "n/a"});
  ports.push_back({silent.port(), "n/a"});

  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> steps;  // board -> "name outcome"
  const SubscriberHandle subscription = on_step.add_subscriber([&](const EventArgs& args) {
    std::lock_guard lock(mutex);
    steps[board_of(args)].push_back(*args.text(0) + " " +
                                    std::get<std::string>(*args.find("outcome")));
  });
  std::set<std::string> prepared;
  EveryBoardHooks hooks;
  hooks.prepare = [&](CommandSerial& sequencer) {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(sequencer.skip_after_failure);
    prepared.insert(current_board());
    // The file edited once the run has begun: every board still gets, and
    // its record names, what was read at the start.
    std::ofstream("t.properties") << "Sys_autostart=4010\n";
  };
  Options options;
  options.tr_dump_parameters = true;
  options.tr_write_parameters = "t.properties";
  options.sys_wait_parameters = 0;
  const std::vector<BoardRecord> records = run_on_every_board(options, ports, hooks);
  on_step.remove_subscriber(subscription);

  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(prepared.size(), 4u);
  const std::vector<std::string> whole = {"parameter_dump running", "parameter_dump succeeded",
                                          "parameter_write running", "parameter_write succeeded"};
  std::set<std::string> backups;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(ports[i].device);
    EXPECT_TRUE(records[i].succeeded());
    EXPECT_EQ(records[i].port, ports[i].device);
    EXPECT_EQ(steps[board_label(ports[i].device)], whole);
    const auto& detail = records[i].steps.front().detail;
    ASSERT_FALSE(detail.empty());
    const std::string backup = std::get<std::string>(detail.front().second);
    EXPECT_TRUE(backup.ends_with("-" + board_file_label(ports[i].device) + ".properties"))
        << backup;
    EXPECT_TRUE(fs::exists(backup));
    backups.insert(backup);
    const auto& write = records[i].steps.back().detail;
    ASSERT_GE(write.size(), 2u);
    EXPECT_EQ(std::get<std::string>(write[1].second), base::md5Hex("Sys_autostart=4002\n"));
  }
  EXPECT_EQ(backups.size(), 3u);
  EXPECT_FALSE(records[3].succeeded());
  EXPECT_EQ(steps[board_label(silent.port())],
            (std::vector<std::string>{"parameter_dump running", "parameter_dump failed",
                                      "parameter_write skipped"}));
}

// Reads a file whole.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each board keeps its calibration in a file of its own: named by its USB
// serial number, or, without one, by its port, and then written back only
// from what its own dump wrote in the same run.
TEST_F(EveryBoardInProcess, EachBoardKeepsItsOwnOffsets) {
  std::vector<std::unique_ptr<sim::testing::BoardProcess>> boards;
  for (const char* value : {"0.125", "0.25"}) {
    const std::string file = (dir_ / (std::string("board") + value + ".txt")).string();
    std::ofstream(file) << "Offsets_accel_xOffset = " << value << " -2 2\nGain_roll = 1\n";
    boards.push_back(std::make_unique<sim::testing::BoardProcess>(
        std::vector<std::string>{"--board", file}));
  }
  // The listing tells each board's USB serial number, or none.
  const auto ports = [&](const std::vector<std::string>& serials) {
    std::vector<trov::PortEntry> entries;
    for (std::size_t i = 0; i < boards.size(); ++i) {
      entries.emplace_back(boards[i]->port(), "n/a", serials[i]);
    }
    return entries;
  };
  const auto run = [&](const std::vector<std::string>& serials, bool dump, bool write) {
    EveryBoardHooks hooks;
    hooks.listing = [&, serials] { return ports(serials); };
    Options options;
    options.tr_dump_offset_values = dump;
    options.tr_write_offset_values = write;
    ::testing::internal::CaptureStdout();
    auto records = run_on_every_board(options, ports(serials), hooks);
    return std::make_pair(records, ::testing::internal::GetCapturedStdout());
  };
  const std::vector<std::string> serials = {"SN/1", "SN2"};
  const std::vector<std::string> files = {"offsets-SN_1.properties", "offsets-SN2.properties"};

  auto [dumped, console] = run(serials, true, false);
  EXPECT_EQ(slurp(files[0]), "Offsets_accel_xOffset=0.125\n") << console;
  EXPECT_EQ(slurp(files[1]), "Offsets_accel_xOffset=0.25\n");
  EXPECT_FALSE(fs::exists(OFFSETS_FILENAME));

  // Edited between runs: each board gets its own file's value back.
  std::ofstream(files[0]) << "Offsets_accel_xOffset=0.5\n";
  std::ofstream(files[1]) << "Offsets_accel_xOffset=0.75\n";
  auto [written, console2] = run(serials, false, true);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(files[i]);
    ASSERT_TRUE(written[i].succeeded()) << console2;
    const auto& detail = written[i].steps.front().detail;
    ASSERT_GE(detail.size(), 2u);
    EXPECT_EQ(std::get<std::string>(detail[0].second), files[i]);
    EXPECT_EQ(std::get<std::string>(detail[1].second), file_digest(files[i])->md5);
  }
  run(serials, true, false);
  EXPECT_EQ(slurp(files[0]), "Offsets_accel_xOffset=0.5\n");
  EXPECT_EQ(slurp(files[1]), "Offsets_accel_xOffset=0.75\n");

  // A board whose number has no file fails, naming the file it looked for.
  auto [missing, console3] = run({"SN3", "SN2"}, false, true);
  EXPECT_FALSE(missing[0].succeeded());
  EXPECT_NE(console3.find("\"offsets-SN3.properties\" was not found"), std::string::npos)
      << console3;
  EXPECT_TRUE(missing[1].succeeded());

  // Without serial numbers, only what the board's own dump wrote in this
  // run is written back.
  auto [unknown, console4] = run({"", ""}, false, true);
  EXPECT_FALSE(unknown[0].succeeded());
  EXPECT_FALSE(unknown[1].succeeded());
  EXPECT_NE(console4.find("cannot be identified"), std::string::npos) << console4;
  auto [own, console5] = run({"", ""}, true, true);
  EXPECT_TRUE(own[0].succeeded()) << console5;
  EXPECT_TRUE(own[1].succeeded());
  const std::string label = board_labels({boards[0]->port(), boards[1]->port()})[1];
  EXPECT_EQ(slurp(offsets_filename(file_safe_label(label))), "Offsets_accel_xOffset=0.75\n");
}

// The ports a run works on: the named ones carry what the listing knows of
// them (the USB serial number by which a board is followed).
TEST(NamedPorts, TheNamedPortsWithWhatTheListingKnows) {
  const std::vector<trov::PortEntry> listed = {{"/dev/ttyACM0", "Board", "0042"},
                                               {"/dev/ttyACM1", "Board", "0043"}};
  int calls = 0;
  const trov::PortListing listing = [&] {
    ++calls;
    return listed;
  };
  const auto text = [](const std::vector<trov::PortEntry>& ports) {
    std::vector<std::string> texts;
    for (const auto& port : ports) {
      texts.push_back(port.device + " " + port.description + " " + port.serial_number);
    }
    return texts;
  };
  EXPECT_EQ(text(named_ports({"/dev/ttyACM1", "/tmp/b1"}, listing)),
            (std::vector<std::string>{"/dev/ttyACM1 Board 0043", "/tmp/b1 n/a "}));
  EXPECT_EQ(text(named_ports({}, listing)),
            (std::vector<std::string>{"/dev/ttyACM0 Board 0042", "/dev/ttyACM1 Board 0043"}));
  EXPECT_EQ(calls, 2) << "one listing each";
}

}  // namespace
}  // namespace zalt
