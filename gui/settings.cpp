#include "gui/settings.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <rapidjson/document.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "proto/wire/json_writer.h"
#include "provisioning/utility.h"

namespace zalt::gui {

namespace fs = std::filesystem;

// The few POSIX calls that Windows names otherwise.
namespace {
#ifdef _WIN32
long process_id() { return static_cast<long>(::_getpid()); }
int open_new(const char* path) {
  return ::_open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}
int write_some(int fd, const char* data, std::size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(size));
}
int sync_file(int fd) { return ::_commit(fd); }
int close_file(int fd) { return ::_close(fd); }
// Windows keeps a renamed entry without being asked.
void sync_folder(const fs::path&) {}
// Two saves that replace one file at the same moment (two windows in one
// folder): Windows refuses a rename onto a file that another rename is
// replacing; a moment later it goes through. Tried for at most half a
// second.
void replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    fs::rename(from, to, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
#else
long process_id() { return static_cast<long>(::getpid()); }
int open_new(const char* path) {
  // O_EXCL: an existing entry of that name, a symbolic link included, is
  // never opened.
  return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}
int write_some(int fd, const char* data, std::size_t size) {
  return static_cast<int>(::write(fd, data, size));
}
int sync_file(int fd) { return ::fsync(fd); }
int close_file(int fd) { return ::close(fd); }
// rename() replaces the target atomically, whoever else renames onto it.
void replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::rename(from, to, ec);
}
// Makes the rename itself durable; a folder that cannot be synced changes
// nothing about the saved contents.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
#endif

// Creates a new file of its own beside `target`, named
// "<target>.<process id>-<n>.tmp"; its descriptor, or -1 with errno set.
int create_beside(const std::string& target, std::string& name) {
  static std::atomic<unsigned> counter{0};
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    name = base::format("%s.%ld-%u.tmp", target.c_str(), process_id(), counter++);
    fd = open_new(name.c_str());
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}

// Writes all of `bytes`, makes them durable and closes `fd`; the first
// failure's error number, or 0.
int write_durably(int fd, std::string_view bytes) {
  int error = 0;
  while (!bytes.empty() && error == 0) {
    const int n = write_some(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  if (error == 0 && sync_file(fd) != 0) error = errno;
  if (close_file(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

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
    if (i + 1 < values.size()) text += ",";
    text += LINE_END;
  }
  text += "}";
  return text;
}

void save_settings(const std::string& path,
                   const std::vector<std::pair<std::string, SettingValue>>& values) {
  const std::string text = settings_text(values);
  std::string temporary;
  const int fd = create_beside(path, temporary);
  if (fd < 0) {
    throw std::runtime_error("cannot create a temporary file beside " + path + ": " +
                             std::strerror(errno));
  }
  if (const int error = write_durably(fd, text)) {
    std::remove(temporary.c_str());
    throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(error));
  }
  std::error_code ec;
  replace_file(temporary, path, ec);
  if (ec) {
    std::remove(temporary.c_str());
    throw std::runtime_error("cannot replace " + path + ": " + ec.message());
  }
  sync_folder(fs::path(path).parent_path());
}

}  // namespace zalt::gui
