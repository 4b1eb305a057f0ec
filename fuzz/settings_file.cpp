// Reads the window's settings file contents (parse_settings, what
// load_settings does with the file). The settings read, written again in
// the written form (settings_text), must read back to the same settings
// whenever their texts are UTF-8: the written form escapes every character
// outside ASCII, and a byte that is not UTF-8 is written as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gui/settings.h"
#include "base/strings.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool isUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!base::decodeUtf8Char(text, i)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const zalt::gui::Settings settings = zalt::gui::parse_settings(content);

  std::vector<std::pair<std::string, zalt::gui::SettingValue>> values;
  bool utf8 = true;
  for (const auto& [key, value] : settings) {
    utf8 = utf8 && isUtf8(key);
    if (const auto* s = std::get_if<std::string>(&value)) utf8 = utf8 && isUtf8(*s);
    values.emplace_back(key, value);
  }
  const std::string written = zalt::gui::settings_text(values);
  const zalt::gui::Settings again = zalt::gui::parse_settings(written);
  if (utf8) {
    check(again == settings);
  } else {
    check(again.size() <= settings.size());
  }
  return 0;
}
