// The session helper against a virtual board on a pseudo-terminal, and the
// ESP32 helper's flasher vectors.
#include "provisioning/proto_snippets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "proto/testing/pty_pair.h"
#include "proto/testing/scripted_device.h"
#include "proto/transport/streams.h"
#include "provisioning/events.h"
#include "sim/testing/board_process.h"

namespace zalt {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// --- Esp32Snippet --------------------------------------------------------------

struct VectorCase {
  const char* what;
  std::optional<int> baudrate;
  std::optional<std::string> port;
  // With erase, "--erase-all" comes after the images; a nullopt path leaves its image out, and the
  // vector must match exactly, order included.
  bool erase;
  std::optional<std::string> bootloader, parttable, firmware;
  Args expected;
};

// Each vector is built through standard_images and write_files_args, so the fixed offsets and the
// global part from arg_build are checked together; only the vector is compared.
TEST(Esp32SnippetVectors, WriteVectorsAsTheFlasherGetsThem) {
  const std::vector<VectorCase> cases = {
      {"all three images, erase",
       115200,
       "/dev/ttyUSB0",
       true,
       "b.bin",
       "p.bin",
       "f.bin",
       {"--after", "no_reset", "--connect-attempts", "1", "-b", "115200", "-p", "/dev/ttyUSB0",
        "write_flash", "0x1000", "b.bin", "0x8000", "p.bin", "0x10000", "f.bin", "--erase-all"}},
      {"firmware only, no erase",
       921600,
       "/dev/ttyACM1",
       false,
       std::nullopt,
       std::nullopt,
       "app.bin",
       {"--after", "no_reset", "--connect-attempts", "1", "-b", "921600", "-p", "/dev/ttyACM1",
        "write_flash", "0x10000", "app.bin"}},
      {"no port, no baud rate",
       std::nullopt,
       std::nullopt,
       false,
       "b.bin",
       std::nullopt,
       std::nullopt,
       {"--after", "no_reset", "--connect-attempts", "1", "write_flash", "0x1000", "b.bin"}},
      {"an empty path counts as given",
       115200,
       "P",
       false,
       "",
       std::nullopt,
       "",
       {"--after", "no_reset", "--connect-attempts", "1", "-b", "115200", "-p", "P", "write_flash",
        "0x1000", "", "0x10000", ""}},
      {"a path that looks like an option stays a path",
       115200,
       "P",
       false,
       std::nullopt,
       "--erase-all",
       "-p",
       {"--after", "no_reset", "--connect-attempts", "1", "-b", "115200", "-p", "P", "write_flash",
        "0x8000", "./--erase-all", "0x10000", "./-p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Esp32Snippet esp(c.baudrate, c.port);
    EXPECT_EQ(esp.write_files_args(
                  c.erase, Esp32Snippet::standard_images(c.bootloader, c.parttable, c.firmware)),
              c.expected);
  }
}

TEST(Esp32SnippetVectors, OtherVectors) {
  Esp32Snippet esp(57600, "/dev/ttyUSB3");
  // read_mac_args is static, so the helper's baud rate 57600 and its port are absent; the flasher
  // searches the ports itself.
  EXPECT_EQ(Esp32Snippet::read_mac_args(), (Args{"--connect-attempts", "1", "read_mac"}))
      << "neither port nor baud rate nor --after";
  // The length is 0xF000 - 0x9000 = 0x6000, the region from the NVS offset up to the PHY init
  // offset; the helper's baud rate and port go in the global part.
  EXPECT_EQ(
      esp.erase_region_args(Esp32Snippet::REGION_NVS_OFFSET,
                            Esp32Snippet::REGION_PHY_INIT_OFFSET - Esp32Snippet::REGION_NVS_OFFSET),
      (Args{"--after", "no_reset", "--connect-attempts", "1", "-b", "57600", "-p", "/dev/ttyUSB3",
            "erase_region", "0x9000", "0x6000"}));
  // With the default arguments there is one connect attempt, no baud rate and no port.
  EXPECT_EQ(Esp32Snippet::arg_build(), (Args{"--after", "no_reset", "--connect-attempts", "1"}));
  // A nullopt attempt count drops "--connect-attempts" and its number, while "--after no_reset"
  // stays first.
  EXPECT_EQ(Esp32Snippet::arg_build(std::nullopt, 115200),
            (Args{"--after", "no_reset", "-b", "115200"}));
  // 0 gives "0x0" rather than a bare "0x", and letters come out lower-case.
  for (auto [value, text] : std::vector<std::pair<std::uint32_t, std::string>>{
           {0, "0x0"}, {4096, "0x1000"}, {65536, "0x10000"}, {0xABCDEF, "0xabcdef"}}) {
    EXPECT_EQ(Esp32Snippet::hex(value), text);
  }
}

TEST(Esp32SnippetWrite, MissingImageFailsWithItsMessageAndTheFailEvent) {
  // The event channels are shared by every test, so the counts are taken first and compared as
  // differences.
  const auto fails = on_esp_write_fail.count_calls();
  const auto successes = on_esp_write_success.count_calls();
  const auto statuses = on_status_changed.count_calls();
  espflash::Options flasher;
  // An empty port list keeps the flasher's own port search from finding a real device.
  flasher.listPorts = [] { return std::vector<trov::PortEntry>{}; };
  Esp32Snippet esp(115200, "/dev/zalt-no-such-port", flasher);
  // Neither the firmware file nor the port exists, so the message shows which of the two checks
  // runs first.
  EXPECT_FALSE(esp.write_files_standard(false, std::nullopt, std::nullopt, "/nonexistent/app.bin"));
  EXPECT_EQ(on_esp_write_fail.count_calls(), fails + 1);
  EXPECT_EQ(on_esp_write_success.count_calls(), successes);
  ASSERT_EQ(on_status_changed.count_calls(), statuses + 1);
  EXPECT_EQ(on_status_changed.calls().back().text(),
            "Could not open /nonexistent/app.bin: no such file")
      << "the image is checked before the port";
}

// --- TrovSnippet ------------------------------------------------------------------

class TrovSnippetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The board file is written before the board process starts; the write cases compare against
    // Gain_roll starting at 1.5 and Zero starting at exactly 0.
    std::ofstream(dir_ / "board.txt") << "Gain_roll = 1.5 0 10\n"
                                         "Zero = 0\n"
                                         "Offsets_accel_xOffset = 0.5\n"
                                         "Offsets_accel_yOffset = 0\n"
                                         "Batt_cells = 4 1 14 int\n";
    // The simulated board keeps its state in state.json in the same scratch directory, so every
    // session of one test talks to the same board.
    board_ = std::make_unique<sim::testing::BoardProcess>(
        Args{"--board", (dir_ / "board.txt").string(), "--state", (dir_ / "state.json").string()});
  }
  // Each call opens a new serial stream at 115200 on the board's port, and all sessions share the
  // description cache in dir_/cache.
  std::unique_ptr<TrovSnippet> open() {
    return std::make_unique<TrovSnippet>(
        std::make_shared<trov::SerialStream>(board_->port(), 115200), dir_ / "cache");
  }

  // scratch_ is declared before dir_ so that it is built first; dir_ is initialised from its path.
  const base::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
  std::unique_ptr<sim::testing::BoardProcess> board_;
};

struct WriteCase {
  const char* what;
  ParameterSet set;
  bool result;
  // nullopt means on_parameters_written must not fire at all.
  std::optional<std::pair<long long, long long>> notified;  // (parsed, nparameters)
};

TEST_F(TrovSnippetTest, WriteParametersResultsAndNotifications) {
  // -0.0 equals the board's 0 exactly, so nothing differs, yet both pairs count. An unknown name
  // makes the result false and counts 3 known pairs of 4. 1e-30 is not equal to 0, so it is
  // written. The board does not hold 50 for Gain_roll as asked, so that case gives false with no
  // notification.
  const std::vector<WriteCase> cases = {
      {"all equal already", {{"Gain_roll", 1.5}, {"Zero", -0.0}}, true, std::pair{2LL, 2LL}},
      {"one of four unknown",
       {{"Batt_cells", 5}, {"No_such", 1}, {"Gain_roll", 2}, {"Zero", 0}},
       false,
       std::pair{3LL, 4LL}},
      {"nothing known", {{"No_such", 1}, {"Other", 2}}, false, std::nullopt},
      {"empty set", {}, true, std::nullopt},
      {"zero is not close to 1e-30", {{"Zero", 1e-30}}, true, std::pair{1LL, 1LL}},
      {"a clamped value", {{"Gain_roll", 50}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = open();
    // The count is taken per case, because the channel keeps calls from earlier cases and earlier
    // tests.
    const auto before = on_parameters_written.count_calls();
    EXPECT_EQ(session->write_parameters(c.set), c.result);
    if (c.notified) {
      ASSERT_EQ(on_parameters_written.count_calls(), before + 1);
      const auto args = on_parameters_written.calls().back();
      EXPECT_EQ(args.integer("parsed"), c.notified->first);
      EXPECT_EQ(args.integer("nparameters"), c.notified->second);
    } else {
      EXPECT_EQ(on_parameters_written.count_calls(), before);
    }
    // Stopping here releases the port before the next case opens it again.
    session->stop_all();
  }
}

TEST_F(TrovSnippetTest, StopAllTwiceAndClosesThePort) {
  auto session = open();
  // port_as_str gives back the path the board process reported.
  EXPECT_EQ(session->port_as_str(), board_->port());
  session->stop_all();
  // A second stop_all must change nothing and must not throw.
  session->stop_all();
  // The port is free again: a second session can open it.
  auto again = open();
  // A whole list shows that the second session got every answer from the same board.
  EXPECT_TRUE(again->parameter_list_status().complete());
}

TEST(TrovSnippetSilent, NoInterfaceOrWhatFailedAndThePortIsClosedAgain) {
  struct Case {
    // The board process falls silent after this many frames. With 0 it never answers; with 2 the
    // protocol request is answered but the component count is not.
    const char* frames;  // the board's frames before it falls silent
    const char* what;
    int opens;  // a second open proves the port was released
  };
  for (const Case& c :
       {Case{"0", "No Tr. interface on this port", 2},
        Case{"2",
             "the board answered, but its component descriptions could not be read: the "
             "component count got no answer",
             1}}) {
    SCOPED_TRACE(c.frames);
    sim::testing::BoardProcess board({"--silent-after", c.frames});
    const base::testing::ScratchDir scratch;
    const auto cache = scratch.path() / "cache";
    // Every round builds a new session whose constructor must throw. A session that threw must
    // have stopped and closed the port, or the next round could not produce the same message.
    for (int round = 0; round < c.opens; ++round) {
      try {
        TrovSnippet session(std::make_shared<trov::SerialStream>(board.port(), 115200), cache);
        ADD_FAILURE() << "a silent board made a session";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.what);
      }
    }
  }
}

// A device that never answers for one parameter (not even when it is asked
// again): the session opens with a list that is not whole, and nothing is written on its strength.
TEST(TrovSnippetIncompleteList, WritesNothing) {
  trov::testing::ScriptedAutopilot device;
  // The scripted autopilot has six parameters, P0 to P5, all set to 1.0, and is served over a
  // pseudo-terminal pair.
  for (int i = 0; i < 6; ++i) device.params.emplace_back("P" + std::to_string(i), 1.0f);
  device.tamper = [](const trov::testing::Frame& request,
                     std::vector<trov::testing::Frame>& answers) {
    // For requests with id 5 whose payload starts with 3, the answers are cleared every time they
    // come, so the value stays missing even when the session asks again.
    if (request.id == 5 && !request.payload.empty() && request.payload[0] == 3) answers.clear();
  };
  trov::testing::PtyPair pty;
  trov::testing::PtyDevice paced(pty.master, device);
  // The session still opens: a list that is not whole is no constructor failure. No description
  // cache is used.
  TrovSnippet session(std::make_shared<trov::SerialStream>(pty.slavePath, 115200), std::nullopt);
  const auto status = session.parameter_list_status();
  EXPECT_EQ(status.read, 5);
  EXPECT_EQ(status.count, 6);
  // Clearing the log drops the requests made while opening, so requests() below holds only what
  // write_parameters sent.
  device.clearLog();
  try {
    session.write_parameters({{"P0", 2.0}});
    ADD_FAILURE() << "wrote on a list that is not whole";
  } catch (const IncompleteParameterList& e) {
    EXPECT_STREQ(e.what(), "Could not read the whole parameter list: read 5 of 6 parameters");
  }
  EXPECT_TRUE(device.requests().empty()) << "nothing was sent";
  session.stop_all();
  // The device is stopped only after the session, whose receive thread reads the port until
  // stop_all.
  paced.stop();
}

}  // namespace
}  // namespace zalt
