// The platform's rules in the parameter files and the file finder: line
// ends of written files, case in file names, path syntax. Runs on every
// platform (the Windows runner included) with that platform's expectations.
#include "provisioning/utility.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace zalt {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// WINDOWS is a compile-time constant, so each test can choose the expectation for the platform it
// was built for with an ordinary conditional instead of more preprocessor branches.
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

// A fresh directory under the system's temporary folder, removed at the end.
class ScratchDir {
 public:
  // The folder name takes a number from std::random_device so that runs at the same time are
  // unlikely to share a folder; create_directories does not fail when the folder already exists.
  ScratchDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("zalt-platform-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  // The error_code overload keeps remove_all from throwing inside a destructor, so a failed
  // cleanup is ignored.
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Missing parent folders are created first, so names such as "sub/Partitions.Bin" work; each
  // file holds the single byte "x".
  void file(const std::string& relative) const {
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative, std::ios::binary) << "x";
  }

 private:
  fs::path path_;
};

// Binary mode keeps "\r\n" unchanged on Windows, so the test compares the exact bytes that were
// written.
std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PlatformRules, ParameterFilesEndTheirLinesAsThePlatformDoes) {
  EXPECT_EQ(LINE_END, WINDOWS ? "\r\n" : "\n");
  ScratchDir dir;
  const std::string path = (dir.path() / "dump.properties").string();
  // Two parameters at indices 0 and 1, with an empty filter; the expected text shows whole values
  // written with a decimal part, as in "1.0".
  write_parameters_to_file({{0, {"alpha", 1.0}}, {1, {"beta", -0.5}}}, {}, path);
  const std::string expected =
      "alpha=1.0" + std::string(LINE_END) + "beta=-0.5" + std::string(LINE_END);
  EXPECT_EQ(bytesOf(path), expected);
  // Written again over the first file, and read back whole.
  write_parameters_to_file({{0, {"alpha", 2.0}}}, {}, path);
  EXPECT_EQ(bytesOf(path), "alpha=2.0" + std::string(LINE_END));
  std::ostringstream out;
  const auto set = read_parameters_from_file(path, out).parameters;
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (ParameterSet{{"alpha", 2.0}}));
}

// Most patterns differ in case from the files they name, so on a case-sensitive file system only
// the exact pattern "ESP32.BIN" finds anything.
TEST(PlatformRules, FinderFollowsTheFileSystemsCaseRule) {
  ScratchDir dir;
  for (const char* name : {"ESP32.BIN", "sub/Partitions.Bin", "notes.txt"}) dir.file(name);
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
  // The expected paths are built from the canonical folder because the finder is expected to
  // report resolved paths, and the temporary folder's own path may pass through a link.
  const fs::path root = fs::canonical(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::set<std::string> found;
    _find_files_recursive_iter(
        c.pattern, [&](const std::string& p) { found.insert(p); }, dir.path());
    std::set<std::string> expected;
    for (const auto& relative : WINDOWS ? c.windows : c.elsewhere) {
      // make_preferred turns "sub/Partitions.Bin" into backslashes on Windows, so the strings
      // match what the finder reports.
      expected.insert((root / fs::path(relative).make_preferred()).string());
    }
    EXPECT_EQ(found, expected);
  }
}

TEST(PlatformRules, FinderGivesAbsolutePathsInThePlatformsSyntax) {
  ScratchDir dir;
  dir.file("a/b/image.bin");
  std::vector<std::string> found;
  _find_files_recursive_iter(
      "image.bin", [&](const std::string& p) { found.push_back(p); }, dir.path());
  ASSERT_EQ(found.size(), 1u);
  const std::string& path = found[0];
  // On Windows a drive letter, a colon and a backslash must open the path, and no forward slash
  // may appear anywhere in it.
  if (WINDOWS) {
    // "C:\...\a\b\image.bin": a drive, backslashes only.
    ASSERT_GE(path.size(), 3u);
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                path[2] == '\\')
        << path;
    EXPECT_EQ(path.find('/'), std::string::npos) << path;
    EXPECT_NE(path.find("\\a\\b\\image.bin"), std::string::npos) << path;
  } else {
    // Elsewhere the path must be absolute, starting at "/", with forward slashes between the
    // folders.
    EXPECT_EQ(path.front(), '/') << path;
    EXPECT_NE(path.find("/a/b/image.bin"), std::string::npos) << path;
  }
  // Confirms that the reported string names a real file, not only that it has the right shape.
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace zalt
