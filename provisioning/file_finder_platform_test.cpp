// The platform's rules in the file finder: case in file names, path syntax.
// Runs on every platform (the Windows runner included) with that platform's
// expectations.
#include "provisioning/file_finder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "provisioning/testing/test_support.h"

namespace zalt {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::WINDOWS;

TEST(PlatformRules, FinderFollowsTheFileSystemsCaseRule) {
  ScratchDir dir;
  for (const char* name : {"ESP32.BIN", "sub/Partitions.Bin", "notes.txt"}) dir.file(name, "x");
  struct Case {
    std::string pattern;
    std::set<std::string> windows, elsewhere;  // found, relative to the folder
  };
  const std::vector<Case> cases = {
      {"esp32.bin", {"ESP32.BIN"}, {}},
      {"ESP32.BIN", {"ESP32.BIN"}, {"ESP32.BIN"}},
      {"*.bin", {"ESP32.BIN", "sub/Partitions.Bin"}, {}},
      {"partitions.???", {"sub/Partitions.Bin"}, {}},
      {"[p]*", {"sub/Partitions.Bin"}, {}},
      {"NOTES.TXT", {"notes.txt"}, {}},
  };
  // The finder reports resolved absolute paths, so the expectations are built from the canonical
  // folder rather than from dir.path().
  const fs::path root = fs::canonical(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::set<std::string> found;
    _find_files_recursive_iter(
        c.pattern, [&](const std::string& p) { found.insert(p); }, dir.path());
    std::set<std::string> expected;
    // The expected text keeps the file's own case, not the pattern's. make_preferred turns
    // "sub/Partitions.Bin" into "sub\Partitions.Bin" on Windows.
    for (const auto& relative : WINDOWS ? c.windows : c.elsewhere) {
      expected.insert((root / fs::path(relative).make_preferred()).string());
    }
    EXPECT_EQ(found, expected);
  }
}

TEST(PlatformRules, FinderGivesAbsolutePathsInThePlatformsSyntax) {
  ScratchDir dir;
  dir.file("a/b/image.bin", "x");
  std::vector<std::string> found;
  _find_files_recursive_iter(
      "image.bin", [&](const std::string& p) { found.push_back(p); }, dir.path());
  ASSERT_EQ(found.size(), 1u);
  const std::string& path = found[0];
  if (WINDOWS) {
    // "C:\...\a\b\image.bin": a drive, backslashes only.
    ASSERT_GE(path.size(), 3u);
    // The cast keeps std::isalpha from receiving a negative char.
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                path[2] == '\\')
        << path;
    EXPECT_EQ(path.find('/'), std::string::npos) << path;
    EXPECT_NE(path.find("\\a\\b\\image.bin"), std::string::npos) << path;
  } else {
    EXPECT_EQ(path.front(), '/') << path;
    EXPECT_NE(path.find("/a/b/image.bin"), std::string::npos) << path;
  }
  // The reported text must name a file the file system can find as it stands.
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace zalt
