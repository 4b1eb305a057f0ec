/*
 * Reads and writes the window's settings as one flat JSON object: load_settings reads the file
 * through base::readRegularFile and hands its bytes to parse_settings, which keeps only text,
 * boolean and 64-bit integer members; settings_text renders ordered pairs in a fixed indented
 * form, which save_settings passes to base::writeFileDurably.
 */
#include "gui/settings.h"

#include <rapidjson/document.h>

#include <iostream>
#include <stdexcept>

#include "base/files.h"
#include "proto/wire/json_writer.h"
#include "provisioning/parameter_files.h"

namespace zalt::gui {

Settings load_settings(const std::string& path, std::ostream& console) {
  const base::FileContents file = base::readRegularFile(path);
  if (!file.data) {
    // A first start has no settings file yet; anything else is worth a word.
    if (file.error != "no such file") {
      console << "The settings in " << path << " were not used: " << file.error << std::endl;
    }
    return {};
  }
  return parse_settings(*file.data);
}

Settings parse_settings(std::string_view content) {
  rapidjson::Document document;
  // Iterative: nesting of any depth costs heap, not stack.
  document.Parse<rapidjson::kParseIterativeFlag>(content.data(), content.size());
  // Broken JSON, or a document that is not an object such as "[1]", gives empty settings rather
  // than an error.
  if (document.HasParseError() || !document.IsObject()) return {};

  Settings settings;
  // Other value kinds (1.5, null, arrays, objects, unsigned values past the int64 range) are
  // skipped, and a repeated key keeps its last value.
  for (const auto& member : document.GetObject()) {
    const std::string key(member.name.GetString(), member.name.GetStringLength());
    const rapidjson::Value& value = member.value;
    if (value.IsString()) {
      settings[key] = std::string(value.GetString(), value.GetStringLength());
    } else if (value.IsBool()) {
      settings[key] = value.GetBool();
    } else if (value.IsInt64()) {
      settings[key] = static_cast<long long>(value.GetInt64());
    }
  }
  return settings;
}

std::string settings_text(const std::vector<std::pair<std::string, SettingValue>>& values) {
  std::string text = "{";
  text += LINE_END;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& [key, value] = values[i];
    text += "    " + trov::jsonString(key) + ": ";
    if (const auto* s = std::get_if<std::string>(&value)) {
      text += trov::jsonString(*s);
    } else if (const auto* n = std::get_if<long long>(&value)) {
      text += std::to_string(*n);
    } else {
      text += std::get<bool>(value) ? "true" : "false";
    }
    // With three pairs only the first two get a comma; an empty list gives just the two braces on
    // their own lines.
    if (i + 1 < values.size()) text += ",";
    text += LINE_END;
  }
  text += "}";
  return text;
}

void save_settings(const std::string& path,
                   const std::vector<std::pair<std::string, SettingValue>>& values) {
  try {
    base::writeFileDurably(path, settings_text(values));
  } catch (const base::FileWriteError& e) {
    throw std::runtime_error("cannot save " + e.path + ": " + e.what());
  }
}

}  // namespace zalt::gui
