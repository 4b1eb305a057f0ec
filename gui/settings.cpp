#include "gui/settings.h"

#include <rapidjson/document.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "proto/wire/json_writer.h"

namespace zalt::gui {

Settings load_settings(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_settings(text.str());
}

Settings parse_settings(std::string_view content) {
  rapidjson::Document document;
  document.Parse(content.data(), content.size());
  if (document.HasParseError() || !document.IsObject()) return {};

  Settings settings;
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
  std::string text = "{\n";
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
    if (i + 1 < values.size()) text += ",";
    text += "\n";
  }
  text += "}";
  return text;
}

void save_settings(const std::string& path,
                   const std::vector<std::pair<std::string, SettingValue>>& values) {
  const std::string temporary = path + ".tmp";
  const std::string text = settings_text(values);
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) {
    throw std::runtime_error("cannot create " + temporary + ": " + std::strerror(errno));
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int writeErrno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    std::remove(temporary.c_str());
    throw std::runtime_error("cannot write " + temporary + ": " +
                             std::strerror(written ? errno : writeErrno));
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::remove(temporary.c_str());
    throw std::runtime_error("cannot replace " + path + ": " + ec.message());
  }
}

}  // namespace zalt::gui
