/*
 * Checks the recursive file finder against a fixed tree: result order, patterns with ?, * and
 * bracket classes, case-exact names, a cut-off measured from the walk's start, and the
 * working-directory variant. The fixture starts every walk through a link to the tree's root, so
 * each expected path is the canonical root joined with a relative name. Directories are never
 * reported, even with a matching name. A link to a directory is not entered, and a link to a file
 * is reported under its own name.
 */
#include "provisioning/file_finder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "provisioning/testing/test_support.h"

namespace zalt {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// root/ with files, a subdirectory two levels deep, a link to a
// subdirectory (not entered) and a link to a file (matched).
class Finder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.bin", "ESP32.BIN", "fw[1].bin", "fw1.bin", "notes.txt", "sub/b.bin",
                             "sub/deeper/c.bin"}) {
      dir.file("root/" + std::string(name), "x");
    }
    // A directory whose name matches "*.bin"; the "dir.bin" case expects it to be absent.
    fs::create_directory(root / "dir.bin");
    // If this link were entered, sub/b.bin and sub/deeper/c.bin would be found twice and the count
    // of six would fail.
    fs::create_directory_symlink(root / "sub", root / "linked");
    fs::create_symlink(root / "a.bin", root / "alias.bin");
    fs::create_directory_symlink(root, dir.path() / "via-link");
  }

  // The default start is the moment of the call, so no cut-off applies; a test passes an earlier
  // start to get a walk that began long ago.
  std::vector<std::string> find(
      const std::string& pattern,
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now()) {
    std::vector<std::string> found;
    _find_files_recursive_iter(
        pattern, [&](const std::string& path) { found.push_back(path); }, dir.path() / "via-link",
        start);
    return found;
  }

  std::string real(const std::string& relative) {
    return (fs::canonical(root) / relative).string();
  }

  ScratchDir dir;
  // Declared after dir, so it is set only once dir's folder exists.
  fs::path root = dir.path() / "root";
};

TEST_F(Finder, WalksTopDownWithResolvedAbsolutePaths) {
  const auto found = find("*.bin");
  ASSERT_EQ(found.size(), 6u);
  // The start directory's files come first, in listing order.
  const std::set<std::string> top(found.begin(), found.begin() + 4);
  EXPECT_EQ(top, (std::set<std::string>{real("a.bin"), real("alias.bin"), real("fw[1].bin"),
                                        real("fw1.bin")}));
  EXPECT_EQ(found[4], real("sub/b.bin"));
  EXPECT_EQ(found[5], real("sub/deeper/c.bin"));
}

TEST_F(Finder, WildcardsExactNamesAndCase) {
  struct Case {
    std::string pattern;
    std::set<std::string> expected;
  };
  // "fw[1].bin" finds the file of that exact name and also fw1.bin through its class. "[!a]*.bin"
  // drops a.bin and alias.bin, and ESP32.BIN fails on case.
  const std::vector<Case> cases = {
      {"esp32.bin", {}},
      {"ESP32.BIN", {"ESP32.BIN"}},
      {"fw[1].bin", {"fw[1].bin", "fw1.bin"}},
      {"fw?.bin", {"fw1.bin"}},
      {"[!a]*.bin", {"fw[1].bin", "fw1.bin", "sub/b.bin", "sub/deeper/c.bin"}},
      {"[a-c].bin", {"a.bin", "sub/b.bin", "sub/deeper/c.bin"}},
      {"fw[.bin", {}},
      {"dir.bin", {}},
      {"*",
       {"a.bin", "alias.bin", "ESP32.BIN", "fw[1].bin", "fw1.bin", "notes.txt", "sub/b.bin",
        "sub/deeper/c.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::set<std::string> expected;
    for (const auto& relative : c.expected) expected.insert(real(relative));
    const auto found = find(c.pattern);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
  }
}

TEST_F(Finder, CutOffFallsBetweenDirectories) {
  // Past the cut-off from the start: the start directory is still examined
  // whole, and nothing below it.
  const auto late = std::chrono::steady_clock::now() - std::chrono::seconds(3);
  // Three seconds back already counts as past the cut-off: the start folder's four matches are
  // reported, and sub's are not.
  const auto found = find("*.bin", late);
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
            (std::set<std::string>{real("a.bin"), real("alias.bin"), real("fw[1].bin"),
                                   real("fw1.bin")}));
}

TEST_F(Finder, FromTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(root / "sub");
  const auto found = find_files_recursive_cwd("*.bin");
  fs::current_path(previous);
  EXPECT_EQ(found, (std::vector<std::string>{real("sub/b.bin"), real("sub/deeper/c.bin")}));
}

}  // namespace
}  // namespace zalt
