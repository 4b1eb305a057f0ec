// The window's widgets built in a real Tk and read through Tk itself: the
// initial values, the expert tab's rows, the settings restored and saved,
// the file fields, the default images, and nothing left behind that calls
// into a window that is gone.
#include "gui/window_widgets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "gui/gui_wrapper.h"
#include "gui/testing/test_support.h"

namespace zalt::gui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

// The expected vector holds only the program name and the two timeout spin boxes' values (2 and
// 6). An empty target or firmware field and zero baud rates add no option, and no --port follows
// because this fixture has no ports. at(0) throws if Run recorded nothing.
TEST_F(WindowTest, FirstStartShowsInitialValuesAndRunPassesOnlyTheSpinBoxes) {
  // Tk's spin box puts its lowest value into an empty variable.
  GuiWrapper& window = open_idle();
  EXPECT_EQ(app_->get("target_var"), "");
  EXPECT_EQ(app_->get("tr_baudrate_var"), "0");
  EXPECT_EQ(app_->get("esp_baudrate_var"), "0");
  // Row 7 is the ESP baud-rate menu; its button text must match esp_baudrate_var's "0".
  EXPECT_EQ(tcl({".nb.expert.r7.menu", "cget", "-text"}), "0");
  EXPECT_EQ(app_->get("firmware_var"), "");
  // The notebook opens on the simple tab.
  EXPECT_EQ(tcl({GuiWrapper::NOTEBOOK, "select"}), GuiWrapper::SIMPLE_TAB);
  press(RUN);
  EXPECT_THAT(window.executed_vectors().at(0),
              ElementsAre("zalt", "--sys_wait_parameters", "2", "--sys_wait_esp_boot", "6"));
}

// Rows are named r0 to r21 under the expert tab; each row's caption and grid row are checked
// against the expected list.
TEST_F(WindowTest, ExpertTabHoldsTwentyTwoRowsInOrder) {
  open_idle();
  const Strings captions = {"Target",
                            "Write ESP bootloader:",
                            "Write ESP partition table:",
                            "Write ESP firmware:",
                            "STM (Autopilot) firmware:",
                            "ESP erase",
                            "ESP read MAC",
                            "ESP Baudrate",
                            "STM (AP) Baudrate",
                            "Load parameters from AP",
                            "Upload parameters to AP",
                            "Reset ESP to bootloader",
                            "Reset STM (AP) to bootloader",
                            "Parameters writing timeout",
                            "ESP bootloader timeout",
                            "Dump offset values",
                            "Write offset values",
                            "Run (whole sequence)",
                            "Dump offsets (ignore the rest)",
                            "Flash ESP32 (ignore the rest)",
                            "Load parameters (ignore the rest)",
                            "Load offsets (ignore the rest)"};
  Strings seen;
  for (std::size_t row = 0; row < captions.size(); ++row) {
    const std::string path = ".nb.expert.r" + std::to_string(row);
    const std::string klass = tcl({"winfo", "class", path});
    // A row of class Frame carries its caption in its .title child; any other row is read through
    // its own -text.
    seen.push_back(tcl({klass == "Frame" ? path + ".title" : path, "cget", "-text"}));
    // grid info returns an option/value list that dict get can index, so row rN must sit on grid
    // row N.
    EXPECT_EQ(tcl({"dict", "get", tcl({"grid", "info", path}), "-row"}), std::to_string(row));
  }
  // Comparing whole vectors checks the count and the order as well as the texts.
  EXPECT_EQ(seen, captions);
  // Both baud-rate menus list the seventeen choices, 115200 twice.
  Strings choices;
  // "index end" gives the last entry's index, 16 for seventeen entries, which the loop includes.
  const int last = std::stoi(tcl({".nb.expert.r7.menu.menu", "index", "end"}));
  for (int i = 0; i <= last; ++i) {
    choices.push_back(tcl({".nb.expert.r7.menu.menu", "entrycget", std::to_string(i), "-label"}));
  }
  EXPECT_THAT(choices, ElementsAre("115200", "110", "300", "600", "1200", "2400", "4800", "9600",
                                   "14400", "19200", "38400", "57600", "115200", "128000", "256000",
                                   "500000", "1000000"));
  Strings simple;
  // The loop assumes the action indexes from BRIDGE to FLASH are consecutive; the three expected
  // captions are the simple tab's buttons.
  for (int i = BRIDGE; i <= FLASH; ++i) {
    simple.push_back(tcl({window_->action_buttons()[i], "cget", "-text"}));
  }
  EXPECT_THAT(simple,
              ElementsAre("Transfer the board into bridge mode", "Reset AP board", "Flash ESP32"));
}

// ---------------------------------------------------------------------------
// Settings

TEST_F(WindowTest, SettingsAreRestoredAndSavedInTheirWrittenForm) {
  // Two hundred thousand opening brackets that never close; the case expects the defaults, as for
  // any file that cannot be read.
  const std::string deep(200000, '[');
  struct Case {
    const char* name;
    const char* file;  // nullptr: no settings file
    std::map<std::string, std::string> restored;
    Strings saved_lines;  // lines expected in the saved file
    Strings absent;       // texts the saved file must not hold
  };
  // Restored values are compared as Tk strings, so true reads "1" and false "0". A value of the
  // wrong JSON type, such as "57600" as a string for a baud rate, falls back to the default
  // instead of being converted.
  const Case cases[] = {
      {"missing file",
       nullptr,
       {{"target_var", ""}, {"tr_baudrate_var", "0"}, {"erase_var", "0"}},
       {"    \"target_var\": \"\",", "    \"tr_baudrate_var\": 0,", "    \"erase_var\": false,"},
       {}},
      {"partial file",
       R"({"target_var": "tavik", "erase_var": true, "tr_baudrate_var": 57600})",
       {{"target_var", "tavik"},
        {"erase_var", "1"},
        {"tr_baudrate_var", "57600"},
        {"esp_baudrate_var", "0"},
        {"firmware_var", ""}},
       {"    \"target_var\": \"tavik\",", "    \"tr_baudrate_var\": 57600,",
        "    \"erase_var\": true,"},
       {}},
      {"invalid JSON", R"({"target_var": "tavik",)", {{"target_var", ""}}, {}, {}},
      {"not an object", R"(["target_var", "tavik"])", {{"target_var", ""}}, {}, {}},
      {"nested 200 000 deep", deep.c_str(), {{"target_var", ""}, {"tr_baudrate_var", "0"}}, {}, {}},
      {"extra key",
       R"({"colour": "blue", "target_var": "common"})",
       {{"target_var", "common"}},
       {"    \"target_var\": \"common\","},
       {"colour"}},
      {"non-ASCII path",
       R"({"firmware_var": "/tmp/\u00e9t\u00e9/\ud83d\ude80.bin"})",
       {{"firmware_var", "/tmp/\xc3\xa9t\xc3\xa9/\xf0\x9f\x9a\x80.bin"}},
       {"    \"firmware_var\": \"/tmp/\\u00e9t\\u00e9/\\ud83d\\ude80.bin\","},
       {}},
      {"wrong JSON types",
       R"({"tr_baudrate_var": "57600", "erase_var": 1, "target_var": 5})",
       {{"tr_baudrate_var", "0"}, {"erase_var", "0"}, {"target_var", ""}},
       {"    \"tr_baudrate_var\": 0,", "    \"erase_var\": false,"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh interpreter, then the settings file is removed and, for most
    // cases, written anew.
    reopen_app();
    fs::remove(GuiWrapper::CONFIG_FILENAME);
    if (c.file) write_file(GuiWrapper::CONFIG_FILENAME, c.file);
    open_idle();
    for (const auto& [key, value] : c.restored) EXPECT_EQ(app_->get(key), value) << key;
    // A close request saves the settings; the checks after it expect the window to be gone and
    // closed() to be true.
    request_close();
    EXPECT_FALSE(app_->main_window_exists());
    EXPECT_TRUE(window_->closed());
    const std::string saved = read_file(GuiWrapper::CONFIG_FILENAME);
    // target_var is always the first key, indented four spaces. The file ends with '}' and has no
    // trailing newline.
    EXPECT_THAT(saved, StartsWith("{\n    \"target_var\": "));
    EXPECT_EQ(saved.back(), '}');
    // Each expected line must be followed by a newline, so a match cannot be a prefix of a longer
    // value.
    for (const std::string& line : c.saved_lines) EXPECT_THAT(saved, HasSubstr(line + "\n"));
    for (const std::string& text : c.absent) EXPECT_THAT(saved, ::testing::Not(HasSubstr(text)));
    for (char ch : saved) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
    // What was saved comes back unchanged.
    reopen_app();
    // The file is not removed this time, so the window reads back what the close just wrote, and
    // the restored values must be the same.
    open_idle();
    for (const auto& [key, value] : c.restored) EXPECT_EQ(app_->get(key), value) << key;
  }
}

TEST_F(WindowTest, AFailedSaveKeepsTheWindowAndTheEarlierFileAndSaysSoOnRed) {
  write_file(GuiWrapper::CONFIG_FILENAME, R"({"target_var": "tavik"})");
  open_idle();
  // A changed target makes a successful save differ from the earlier file.
  app_->set("target_var", "common");
  // The settings outgrow what this process may write.
  app_->set("tr_write_parameters_var", std::string(5000, 'p'));
  ::testing::internal::CaptureStdout();
  {
    // The limit holds only inside this block, so the second close request below runs without it.
    FileSizeLimit limit(4096);
    request_close();
  }
  // The failure message goes to standard output, which is why it is captured around the close.
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, HasSubstr("Could not save the settings"));
  EXPECT_TRUE(app_->main_window_exists());
  EXPECT_FALSE(window_->closed());
  // Started from the desktop there is no console: the window says it too.
  EXPECT_THAT(window_->status_text(), StartsWith("Could not save the settings: "));
  // The status background turns red, as for a critical status.
  EXPECT_EQ(background(), "red");
  // A failed save leaves the earlier file byte for byte as it was.
  EXPECT_EQ(read_file(GuiWrapper::CONFIG_FILENAME), R"({"target_var": "tavik"})");
  // Once the obstacle is gone, the next close request saves and closes.
  request_close();
  EXPECT_FALSE(app_->main_window_exists());
  // The retried close writes the target that was changed before the failure.
  EXPECT_THAT(read_file(GuiWrapper::CONFIG_FILENAME), HasSubstr("\"target_var\": \"common\""));
}

TEST_F(WindowTest, FileFieldsResetAndACancelledDialogEmptiesTheField) {
  open_idle();
  app_->set("firmware_var", "/images/esp32.bin");
  // Row 3 is the ESP firmware field; its reset button empties the variable.
  tcl({".nb.expert.r3.reset", "invoke"});
  EXPECT_EQ(app_->get("firmware_var"), "");
  app_->set("firmware_var", "/images/esp32.bin");
  // Presses the open dialog's "Cancel" once the dialog is up.
  app_->eval(
      "proc ::cancel_button {w} { foreach c [winfo children $w] {"
      " if {[winfo class $c] in {Button TButton} && [$c cget -text] eq {Cancel}} {"
      " return $c }; set b [::cancel_button $c]; if {$b ne {}} { return $b } }; return {} }");
  // ::cancel_button searches the widget tree depth-first from "." and returns {} when no Cancel
  // button exists. The condition therefore holds only once the open dialog is built, and the
  // action then presses Cancel.
  when_tcl("[::cancel_button .] ne {}", [this] { app_->eval("[::cancel_button .] invoke"); });
  // Invoking choose runs the modal dialog; after a cancel the field is empty rather than keeping
  // its earlier path.
  tcl({".nb.expert.r3.choose", "invoke"});
  EXPECT_EQ(app_->get("firmware_var"), "");
}

// ---------------------------------------------------------------------------
// Default images

TEST_F(WindowTest, DiscoveryFillsOnlyEmptyFields) {
  // Images sit at different depths under dir_; the expected values are dir_-based paths, so
  // discovery searches subdirectories.
  write_file("deep/er/partition-table.bin", "p");
  write_file("deep/esp32.bin", "f");
  write_file("bootloader.bin", "b");
  write_file(GuiWrapper::CONFIG_FILENAME, R"({"bootloader_var": "/gone/bootloader.bin"})");
  open_idle();
  // The restored path is kept even though it does not exist and a bootloader.bin lies at the top:
  // only empty fields are filled.
  EXPECT_EQ(app_->get("bootloader_var"), "/gone/bootloader.bin");
  EXPECT_EQ(app_->get("parttable_var"), (dir_ / "deep/er/partition-table.bin").string());
  EXPECT_EQ(app_->get("firmware_var"), (dir_ / "deep/esp32.bin").string());
}

// The window object may go before its interpreter: nothing that calls back
// into it stays behind (the interpreter's end destroys "." and runs its
// <Destroy> bindings; AddressSanitizer sees any write into the freed
// object).
TEST_F(WindowTest, NothingThatCallsTheWindowOutlivesIt) {
  struct Case {
    const char* name;
    const char* before;  // script run before the window is built
    bool builds;
  };
  const Case cases[] = {
      {"built, then destroyed", "", true},
      {"building fails half-way", "rename checkbutton {}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen_app();
    // Removing Tk's checkbutton command makes building the window fail part-way with a TclError.
    app_->eval(c.before);
    if (c.builds) {
      open_idle();
    } else {
      EXPECT_THROW(open_idle(), TclError);
    }
    // The expert tab's buttons stand; the window object is gone.
    EXPECT_EQ(tcl({"winfo", "exists", ".nb.simple.b0"}), c.builds ? "1" : "0");
    // From here the window object is gone while its interpreter lives on.
    window_.reset();
    // No zalt_action command, no binding on "." and no WM_DELETE_WINDOW handler may remain, since
    // each of them would call into the freed window.
    EXPECT_EQ(tcl({"info", "commands", "zalt_action*"}), "");
    EXPECT_EQ(tcl({"bind", "."}), "");
    EXPECT_EQ(tcl({"wm", "protocol", ".", "WM_DELETE_WINDOW"}), "");
    app_.reset();
  }
}

}  // namespace
}  // namespace zalt::gui::testing
