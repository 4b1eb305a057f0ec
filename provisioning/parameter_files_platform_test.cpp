// The platform's rules in the parameter files: line ends of written files.
// Runs on every platform (the Windows runner included) with that platform's
// expectations.
#include "provisioning/parameter_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "provisioning/testing/test_support.h"

namespace zalt {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::WINDOWS;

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

}  // namespace
}  // namespace zalt
