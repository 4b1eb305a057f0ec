// The settings file's written form, its replacement through a temporary
// file of its own, and the files that are not read.
#include "gui/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "base/testing/scratch_dir.h"
#include "gui/testing/test_support.h"
#include "provisioning/parameter_files.h"

namespace zalt::gui::testing {
namespace {

// `text` with the platform's line ends (CR LF on Windows) for its "\n".
std::string with_line_ends(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      // settings_text ends each line with LINE_END, so expected texts are written with plain
      // newlines and converted here.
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

// Each test in a fresh folder of its own.
class SettingsFolder : public ::testing::Test {
 protected:
  // The names in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before dir_ and path_, which are initialised from it; members initialise in
  // declaration order.
  const base::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
  const std::string path_ = scratch_ / "settings.json";
};

TEST_F(SettingsFolder, SavedValuesReadBack) {
  // The non-ASCII text must come back byte for byte once its escaped form is parsed, and names()
  // shows that no temporary file was left.
  save_settings(path_, {{"a", std::string("\xf0\x9f\x9a\x80")}, {"b", -3LL}, {"c", true}});
  EXPECT_EQ(load_settings(path_),
            (Settings{{"a", std::string("\xf0\x9f\x9a\x80")}, {"b", -3LL}, {"c", true}}));
  EXPECT_THAT(names(), ::testing::ElementsAre("settings.json"));
}

TEST_F(SettingsFolder, AFailedSaveLeavesTheEarlierFileAndNoTemporary) {
  save_settings(path_, {{"a", std::string("before")}});
  const std::string before = read_file(path_);
  // The replacement cannot take the place of a folder.
  const std::string folder = (dir_ / "folder.json").string();
  fs::create_directories(fs::path(folder) / "inside");
  EXPECT_THROW(save_settings(folder, {{"a", std::string("other")}}), std::runtime_error);
#ifndef _WIN32
  // The temporary file cannot be written to its end.
  {
    // 5000 bytes of text cannot fit under a 4096-byte limit, so writing the temporary file fails
    // partway.
    FileSizeLimit limit(4096);
    EXPECT_THROW(save_settings(path_, {{"a", std::string(5000, 'x')}}), std::runtime_error);
  }
#endif
  // Neither failure may touch the saved file or leave a temporary file beside it.
  EXPECT_EQ(read_file(path_), before);
  EXPECT_THAT(names(), ::testing::ElementsAre("folder.json", "settings.json"));
}

TEST_F(SettingsFolder, SavesRunningAtOnceEachLeaveAWholeFile) {
  const std::vector<std::pair<std::string, SettingValue>> first = {{"who", std::string("first")},
                                                                   {"n", 1LL}};
  const std::vector<std::pair<std::string, SettingValue>> second = {{"who", std::string("second")},
                                                                    {"n", 2LL}};
  // Atomic because both threads count into it.
  std::atomic<int> failures{0};
  auto saver = [&](const std::vector<std::pair<std::string, SettingValue>>& values) {
    // Two hundred saves per thread make overlapping writes to one path likely; every save must
    // succeed, and the file must end as exactly one thread's whole text, never a mix.
    for (int i = 0; i < 200; ++i) {
      try {
        save_settings(path_, values);
      } catch (const std::exception&) {
        ++failures;
      }
    }
  };
  // std::thread copies each vector, so the threads share only path_ and failures.
  std::thread a(saver, first);
  std::thread b(saver, second);
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  const std::string saved = read_file(path_);
  EXPECT_TRUE(saved == settings_text(first) || saved == settings_text(second)) << saved;
  EXPECT_THAT(names(), ::testing::ElementsAre("settings.json"));
}

#ifndef _WIN32
TEST_F(SettingsFolder, ALinkAtTheOldTemporaryNameIsNotFollowed) {
  const std::string victim = (dir_ / "victim.txt").string();
  write_file(victim, "keep me");
  // A link at the settings path plus ".tmp" points at another file; the save must neither write
  // through it nor fail because of it.
  fs::create_symlink(victim, path_ + ".tmp");
  save_settings(path_, {{"a", std::string("saved")}});
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(load_settings(path_), (Settings{{"a", std::string("saved")}}));
}
#endif

// What is not a small regular file is never read; what is read may nest to
// any depth.
TEST_F(SettingsFolder, UnusableFilesGiveNoSettings) {
  struct Case {
    const char* name;
    std::function<std::string(const fs::path& dir)> make;  // the settings path
    Settings loaded;
    std::string console;  // a text the console shows; empty: nothing shown
  };
  auto with = [](const std::string& content) {
    return [content](const fs::path& dir) {
      write_file(dir / "settings.json", content);
      return (dir / "settings.json").string();
    };
  };
  std::string balanced = "{\"target_var\": \"tavik\", \"deep\": ";
  // 200000 nested arrays, balanced and inside an object, must parse without exhausting the stack;
  // the string member survives and the array member is dropped.
  balanced += std::string(200000, '[') + std::string(200000, ']') + "}";
  // The first three cases give no console text: a missing file is silent, and parse failures never
  // print.
  const Case cases[] = {
      {"no file", [](const fs::path& dir) { return (dir / "none.json").string(); }, {}, ""},
      {"200 000 opening brackets", with(std::string(200000, '[')), {}, ""},
      {"deep value beside a setting", with(balanced), {{"target_var", std::string("tavik")}}, ""},
      {"a folder",
       [](const fs::path& dir) {
         fs::create_directories(dir / "settings.json");
         return (dir / "settings.json").string();
       },
       {},
       "were not used: is a folder"},
      {"larger than 16 MiB",
       [](const fs::path& dir) {
         write_file(dir / "settings.json", "{}");
         // (16 << 20) + 1 is 16,777,217 bytes, one past 16 MiB; the size alone must refuse it, so
         // the zero padding is never read.
         fs::resize_file(dir / "settings.json", (16 << 20) + 1);
         return (dir / "settings.json").string();
       },
       {},
       "were not used: larger than 16 MiB"},
#ifndef _WIN32
      {"a FIFO",
       [](const fs::path& dir) {
         ::mkfifo((dir / "settings.json").c_str(), 0600);
         // The FIFO is expected to be refused as not a regular file; a reader that opened it would
         // wait for a writer.
         return (dir / "settings.json").string();
       },
       {},
       "were not used: not a regular file"},
      {"/dev/zero",
       [](const fs::path&) { return std::string("/dev/zero"); },
       {},
       "/dev/zero were not used: not a regular file"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so no file from an earlier case is found.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string path = c.make(dir_);
    std::ostringstream console;
    // Loading on another thread limits a hanging read to 20 seconds instead of hanging the whole
    // test.
    auto loading = std::async(std::launch::async, [&] { return load_settings(path, console); });
    if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "still reading after 20 s";
#ifndef _WIN32
      // A reader waiting for a FIFO's writer gets one, and the end at once.
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
#endif
    }
    // get() blocks until the load is done; if the load was stuck, the writer opened above lets a
    // FIFO read finish.
    EXPECT_EQ(loading.get(), c.loaded);
    if (c.console.empty()) {
      EXPECT_EQ(console.str(), "");
    } else {
      EXPECT_THAT(console.str(), ::testing::HasSubstr(c.console));
    }
  }
}

}  // namespace
}  // namespace zalt::gui::testing
