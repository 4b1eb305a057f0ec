// The window's actions, driven through Tk: the append rule, the vector
// each button composes, and the simple-mode procedures against the virtual
// board.
#include "gui/actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "gui/gui_wrapper.h"
#include "gui/testing/test_support.h"
#include "provisioning/events.h"
#include "sim/testing/board_process.h"

namespace zalt::gui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// Sets each variable through Tcl and appends with option "--x", so the table reads as the append
// rule applied per kind.
TEST_F(WindowTest, AppendRuleFollowsTheVariableKind) {
  GuiWrapper& window = open_idle();
  struct Case {
    const char* key;  // a text, an integer and a boolean variable
    const char* holds;
    Strings appended;
  };
  // The same "0" is kept for the text variable but dropped for the integer and the boolean. "-5"
  // shows that only zero is dropped from integers.
  const Case cases[] = {
      {"tr_write_parameters_var", "", {}},
      {"tr_write_parameters_var", "0", {"--x", "0"}},
      {"tr_write_parameters_var", "a b.properties", {"--x", "a b.properties"}},
      {"tr_baudrate_var", "0", {}},
      {"tr_baudrate_var", "57600", {"--x", "57600"}},
      {"tr_baudrate_var", "-5", {"--x", "-5"}},
      {"erase_var", "1", {"--x"}},
      {"erase_var", "0", {}},
  };
  for (const Case& c : cases) {
    // Every case overwrites its variable, so earlier cases cannot leak into later ones.
    app_->set(c.key, c.holds);
    Strings argv;
    GuiWrapper::try_append_sys_arg(argv, "--x", window.var(c.key));
    EXPECT_EQ(argv, c.appended) << c.key << " holding \"" << c.holds << "\"";
  }
}

// Presses each button once on a fresh window, then checks the single recorded vector, the status
// and the buttons' states.
TEST_F(WindowTest, EachButtonComposesItsVector) {
  struct Case {
    const char* name;
    Button button;
    std::map<std::string, std::string> variables;
    Strings options;  // after the program's name
  };
  // A value for each of the seventeen variables, so every run option appears; boolean "1" values
  // add bare flags.
  const std::map<std::string, std::string> everything = {
      {"target_var", "tavik"},
      {"tr_baudrate_var", "57600"},
      {"esp_baudrate_var", "115200"},
      {"bootloader_var", "b.bin"},
      {"parttable_var", "p.bin"},
      {"firmware_var", "f.bin"},
      {"tr_firmware_var", "ap.bin"},
      {"erase_var", "1"},
      {"tr_dump_parameters_var", "1"},
      {"tr_write_parameters_var", "w.properties"},
      {"tr_esp_reset_bootloader_var", "1"},
      {"tr_reset_bootloader_var", "1"},
      {"sys_wait_parameters_var", "3"},
      {"sys_wait_esp_boot_var", "7"},
      {"tr_dump_offset_values_var", "1"},
      {"tr_write_offset_values_var", "1"},
      {"esp_read_mac_var", "1"},
  };
  // Options expected after the program name. The offset buttons get the full variable set yet
  // compose one fixed flag. The expert flash with nothing set keeps only the reset flag.
  const Case cases[] = {
      {"run, everything set",
       RUN,
       everything,
       {"--target",
        "tavik",
        "--tr_baudrate",
        "57600",
        "--esp_baudrate",
        "115200",
        "--esp_bootloader",
        "b.bin",
        "--esp_parttable",
        "p.bin",
        "--esp_firmware",
        "f.bin",
        "--tr_firmware",
        "ap.bin",
        "--esp_erase",
        "--tr_dump_parameters",
        "--tr_write_parameters",
        "w.properties",
        "--tr_esp_reset_bootloader",
        "--tr_reset_bootloader",
        "--sys_wait_parameters",
        "3",
        "--sys_wait_esp_boot",
        "7",
        "--tr_dump_offset_values",
        "--tr_write_offset_values",
        "--esp_read_mac"}},
      {"run, a target and both baud rates at 0",
       RUN,
       {{"target_var", "common"}, {"sys_wait_parameters_var", ""}, {"sys_wait_esp_boot_var", ""}},
       {"--target", "common"}},
      // An empty file name is "not chosen": the option is left out (the
      // command line refuses an empty one), and the run goes on.
      {"run, no file chosen",
       RUN,
       {{"target_var", "common"},
        {"bootloader_var", ""},
        {"parttable_var", ""},
        {"firmware_var", ""},
        {"tr_firmware_var", ""},
        {"tr_write_parameters_var", ""},
        {"tr_reset_bootloader_var", "1"},
        {"sys_wait_parameters_var", ""},
        {"sys_wait_esp_boot_var", ""}},
       {"--target", "common", "--tr_reset_bootloader"}},
      {"dump offsets", DUMP_OFFSETS, everything, {"--tr_dump_offset_values"}},
      {"load offsets", LOAD_OFFSETS, everything, {"--tr_write_offset_values"}},
      {"load parameters, a file",
       LOAD_PARAMETERS,
       everything,
       {"--tr_write_parameters", "w.properties"}},
      {"load parameters, a file named 0",
       LOAD_PARAMETERS,
       {{"tr_write_parameters_var", "0"}},
       {"--tr_write_parameters", "0"}},
      {"load parameters, no file", LOAD_PARAMETERS, {}, {}},
      {"flash ESP32, expert",
       FLASH_EXPERT,
       everything,
       {"--esp_baudrate", "115200", "--esp_bootloader", "b.bin", "--esp_parttable", "p.bin",
        "--esp_firmware", "f.bin", "--esp_erase", "--tr_esp_reset_bootloader"}},
      {"flash ESP32, expert, nothing set", FLASH_EXPERT, {}, {"--tr_esp_reset_bootloader"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app and window per case clear the variables and the recorded vectors of the previous
    // case.
    reopen_app();
    GuiWrapper& window = open_idle();
    for (const auto& [key, value] : c.variables) app_->set(key, value);
    press(c.button);
    // Every composer puts the program name first, so the expected vector is "zalt" followed by the
    // case's options.
    Strings expected{"zalt"};
    expected.insert(expected.end(), c.options.begin(), c.options.end());
    // A press must run exactly one vector, whatever the button.
    ASSERT_EQ(window.executed_vectors().size(), 1u);
    EXPECT_EQ(window.executed_vectors()[0], expected);
    // After the action, the status ends with DONE_SUFFIX and every action button reads "active".
    EXPECT_EQ(window.status_text(), std::string("Zalt") + GuiWrapper::DONE_SUFFIX);
    for (const std::string& button : window.action_buttons()) {
      EXPECT_EQ(tcl({button, "cget", "-state"}), "active") << button;
    }
  }
}

// Ports named at open follow the composed options as one "--port" pair each, in the order given.
TEST_F(WindowTest, PortsNamedAtStartFollowEveryVector) {
  GuiWrapper& window = open_idle({"/dev/board-a", "/dev/board-b"});
  press(DUMP_OFFSETS);
  EXPECT_THAT(window.executed_vectors().at(0),
              ElementsAre("zalt", "--tr_dump_offset_values", "--port", "/dev/board-a", "--port",
                          "/dev/board-b"));
}

// Only the bootloader image exists, so the flash procedure stops before any pass.
TEST_F(WindowTest, FlashWithoutImagesRunsNothing) {
  write_file("only/bootloader.bin", "b");
  GuiWrapper& window = open_idle();
  // Records the buttons' states whenever the status changes on the GUI thread.
  Strings states;
  // Captures local state by reference, so it is removed right after the press.
  auto probe = on_status_changed.add_subscriber([&](const EventArgs&) {
    states.push_back(tcl({window.action_buttons()[FLASH], "cget", "-state"}));
  });
  press(FLASH);
  on_status_changed.remove_subscriber(probe);
  EXPECT_EQ(window.status_text(), "Failed to find firwmare files");
  EXPECT_EQ(background(), "red");
  EXPECT_TRUE(window.executed_vectors().empty());
  // The buttons stay "normal" at every status change, so a failed image search never disables
  // them.
  EXPECT_THAT(states, ::testing::Each("normal"));
  // The one image found is still written into bootloader_var.
  EXPECT_EQ(app_->get("bootloader_var"), (dir_ / "only/bootloader.bin").string());
}

// ---------------------------------------------------------------------------
// Simple mode against the virtual board

class SimpleModeTest : public WindowTest {
 protected:
  // A config with one port, so every vector ends with a single "--port" pair.
  GuiWrapper& open_on(const std::string& port) {
    GuiWrapper::Config config;
    config.ports = {port};
    return open(config);
  }
};

TEST_F(SimpleModeTest, BridgeResetAndFlashOnTheVirtualBoard) {
  const std::string state = (dir_ / "board.json").string();
  // The virtual board keeps its state in board.json, which is read after stop. Its 0.2 s boot time
  // is what the later sleep waits out.
  sim::testing::BoardProcess board({"--state", state, "--boot-time", "0.2"});
  write_file("images/bootloader.bin", std::string(3000, 'b'));
  write_file("images/partition-table.bin", std::string(3072, 'p'));
  std::string firmware(64 * 1024, '\0');
  // A patterned 64 KiB firmware, byte i being i*7 mod 251, so the image is not one repeated byte;
  // its 65536-byte length reappears in the saved state.
  for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<char>(i * 7 % 251);
  write_file("images/esp32.bin", firmware);
  GuiWrapper& window = open_on(board.port());

  ::testing::internal::CaptureStdout();
  // Capturing before this press keeps the subscriber's "on_parameters_written" line for the check
  // after FLASH.
  press(BRIDGE);
  // One vector means the event arrived after the 57600 pass and the loop broke.
  EXPECT_EQ(window.executed_vectors().size(), 1u);  // the first baud rate did it
  EXPECT_THAT(window.executed_vectors().back(),
              ElementsAre("zalt", "--target", "common", "--tr_esp_transfer_bridge_state",
                          "--tr_baudrate", "57600", "--port", board.port()));
  EXPECT_EQ(background(), "lightgreen");
  EXPECT_THAT(window.status_text(), HasSubstr(GuiWrapper::DONE_SUFFIX));

  press(RESET);
  // One more vector: the reset also succeeded at the first rate.
  EXPECT_EQ(window.executed_vectors().size(), 2u);
  EXPECT_EQ(background(), "lightgreen");
  // 600 ms is longer than the board's 0.2 s boot time.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the board boots its bridge

  press(FLASH);
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, HasSubstr("on_parameters_written"));
  // Three vectors in all, so the flash succeeded on its first pass; the console output is printed
  // if this fails.
  ASSERT_EQ(window.executed_vectors().size(), 3u) << console;
  EXPECT_EQ(background(), "lightgreen") << console;
  EXPECT_EQ(app_->get(GuiWrapper::PROGRESS_VAR), "100");
  board.stop();
  const std::string saved = sim::testing::readText(state);
  // The saved state shows bridge mode, a parameter written with value 2.0, and a 65536-byte region
  // at offset 65536.
  EXPECT_NE(saved.find("\"mode\": \"bridge\""), std::string::npos);
  EXPECT_NE(saved.find("\"name\": \"BoardTavikMini_modules_uMux\", \"value\": 2.0"),
            std::string::npos);
  EXPECT_NE(saved.find("{\"offset\": 65536, \"length\": 65536"), std::string::npos);
}

TEST_F(SimpleModeTest, AutopilotFirmwareUploadFillsTheProgressBar) {
  const std::string state = (dir_ / "board.json").string();
  sim::testing::BoardProcess board(
      {"--state", state, "--boot-time", "0.2", "--erase-time", "0.05"});
  std::string firmware(20000, '\0');
  for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<char>(i % 253);
  write_file("ap.bin", firmware);
  GuiWrapper& window = open_on(board.port());
  // Records the bar whenever the GUI thread applies a posted change.
  app_->eval(
      "set ::bar {}; trace add variable ::progress_var write "
      "{apply {{args} {lappend ::bar $::progress_var}}}");
  ::testing::internal::CaptureStdout();
  // Runs the vector directly instead of through a button, sending only the reset into the
  // bootloader and the image upload.
  ASSERT_TRUE(window._execute_sequence(
      {"zalt", "--tr_reset_bootloader", "--tr_firmware", (dir_ / "ap.bin").string()}));
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, HasSubstr("Completed: "));  // the console line stays
  const std::string bar = app_->get("bar");
  // The trace logs every write of progress_var: 0 first, 100 last, and more than three entries
  // prove intermediate steps.
  EXPECT_EQ(tcl({"lindex", bar, "0"}), "0");  // reset at the start of the run
  EXPECT_EQ(tcl({"lindex", bar, "end"}), "100") << console;
  EXPECT_GT(std::stoi(tcl({"llength", bar})), 3);
  board.stop();
  // The board recorded an image of 20000 bytes, the file's size.
  EXPECT_NE(sim::testing::readText(state).find("\"image_size\": 20000"), std::string::npos);
}

TEST_F(SimpleModeTest, ProceduresThatFindNoBoardEndOnRed) {
  write_file("bootloader.bin", "b");
  write_file("partition-table.bin", "p");
  write_file("esp32.bin", "f");
  // A port path that does not exist, so no pass can reach a board.
  const std::string nowhere = (dir_ / "no-such-port").string();
  GuiWrapper& window = open_on(nowhere);
  ::testing::internal::CaptureStdout();

  press(RESET);
  // Two vectors show both rates were tried, so each run returned true though no board answered;
  // only the missing event makes the end red. The second vector carries both rates because the
  // reset vector grows from pass to pass.
  ASSERT_EQ(window.executed_vectors().size(), 2u);
  EXPECT_THAT(window.executed_vectors()[1],
              ElementsAre("zalt", "--tr_reset", "--tr_baudrate", "57600", "--tr_baudrate", "115200",
                          "--port", nowhere));
  EXPECT_EQ(background(), "red");
  EXPECT_THAT(window.status_text(), HasSubstr(GuiWrapper::DONE_SUFFIX));

  press(FLASH);
  ASSERT_EQ(window.executed_vectors().size(), 4u);
  // Two more vectors, one per rate; the last pass used 115200 and the three images found in the
  // directory.
  EXPECT_THAT(window.executed_vectors()[3],
              ElementsAre("zalt", "--esp_baudrate", "115200", "--esp_bootloader",
                          (dir_ / "bootloader.bin").string(), "--esp_parttable",
                          (dir_ / "partition-table.bin").string(), "--esp_firmware",
                          (dir_ / "esp32.bin").string(), "--port", nowhere));
  EXPECT_EQ(window.status_text(), "No devices were found");
  EXPECT_EQ(background(), "red");

  press(BRIDGE);
  // Both bridge passes ran, six vectors in all, and the end is red.
  EXPECT_EQ(window.executed_vectors().size(), 6u);
  EXPECT_EQ(background(), "red");
  ::testing::internal::GetCapturedStdout();
  // Each procedure removed its own listener.
  EXPECT_EQ(on_parameters_written.count_subscribers(), 0u);
  EXPECT_EQ(on_ap_board_reset_success.count_subscribers(), 0u);
  EXPECT_EQ(on_esp_write_success.count_subscribers(), 0u);
}

}  // namespace
}  // namespace zalt::gui::testing
