// The settings file's written form and its replacement through a
// temporary file.
#include "gui/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "gui/testing/test_support.h"
#include "provisioning/utility.h"

namespace zalt::gui::testing {
namespace {

// `text` with the platform's line ends (CR LF on Windows) for its "\n".
std::string with_line_ends(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += LINE_END;
    } else {
      out += c;
    }
  }
  return out;
}

TEST(SettingsFile, WrittenFormIsIndentedAsciiWithoutFinalLineBreak) {
  EXPECT_EQ(settings_text({{"target_var", std::string("tavik")},
                           {"tr_baudrate_var", 57600LL},
                           {"firmware_var", std::string("C:\\fw\\\xc3\xa9\"x\".bin")},
                           {"erase_var", true},
                           {"esp_read_mac_var", false}}),
            with_line_ends("{\n"
                           "    \"target_var\": \"tavik\",\n"
                           "    \"tr_baudrate_var\": 57600,\n"
                           "    \"firmware_var\": \"C:\\\\fw\\\\\\u00e9\\\"x\\\".bin\",\n"
                           "    \"erase_var\": true,\n"
                           "    \"esp_read_mac_var\": false\n"
                           "}"));
}

TEST(SettingsFile, SavedValuesReadBackAndAFailedWriteLeavesTheFile) {
  const fs::path dir = fs::temp_directory_path() / ("zalt-settings-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "settings.json").string();
  save_settings(path, {{"a", std::string("\xf0\x9f\x9a\x80")}, {"b", -3LL}, {"c", true}});
  EXPECT_EQ(load_settings(path),
            (Settings{{"a", std::string("\xf0\x9f\x9a\x80")}, {"b", -3LL}, {"c", true}}));
  const std::string before = read_file(path);
  fs::create_directory(path + ".tmp");
  EXPECT_THROW(save_settings(path, {{"a", std::string("other")}}), std::runtime_error);
  EXPECT_EQ(read_file(path), before);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zalt::gui::testing
