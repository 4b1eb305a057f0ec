// Every board at once, in process: one sequencer per board on its own
// thread, against virtual boards played by one zalt-board process.
#include "provisioning/every_board.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "provisioning/events.h"
#include "sim/testing/board_process.h"

namespace zalt {
namespace {

namespace fs = std::filesystem;

class EveryBoardInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zalt-every-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(dir_);
    reset_all();
  }
  void TearDown() override {
    fs::current_path(previous_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_, previous_;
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
  }
  EXPECT_EQ(backups.size(), 3u);
  EXPECT_FALSE(records[3].succeeded());
  EXPECT_EQ(steps[board_label(silent.port())],
            (std::vector<std::string>{"parameter_dump running", "parameter_dump failed",
                                      "parameter_write skipped"}));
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
