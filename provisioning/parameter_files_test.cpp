/*
 * Tests the parameter file reader, the writer and dump names on a POSIX system, using FIFOs,
 * /dev/zero and usleep. The reader tests check the printed header, the exact message for each
 * failure, and that a failed read yields no pairs. The writer tests cover value texts, filtering
 * in index order, an exact round trip of thousands of floats, failures that leave an earlier file
 * in place, KEEP's numbered names, read-only targets, links and unreadable names. Counting a
 * ScratchDir's entries shows that no temporary file was left behind.
 */
#include "provisioning/parameter_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "proto/testing/parameter_pairs.h"
#include "provisioning/testing/test_support.h"

namespace zalt {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Read in binary mode so line ends compare byte for byte.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const double INF = std::numeric_limits<double>::infinity();

TEST(ParameterReader, FileOrMessage) {
  ScratchDir dir;
  // Spaces around "=" and exponent notation are accepted.
  const std::string good = dir.file("p.properties", "alpha=1\nbeta = -2.5e-3\n");
  std::ostringstream out;
  const auto set = read_parameters_from_file(good, out).parameters;
  ASSERT_TRUE(set);
  EXPECT_TRUE(trov::testing::samePairs(*set, {{"alpha", 1.0}, {"beta", -0.0025}}));
  // The header prints a blank line before and after its text; a clean read prints nothing else.
  EXPECT_EQ(out.str(), "\nRetrieving parameters from file " + good + "\n\n");

  // Each failure names the file and the reason; no pairs are returned, so
  // nothing is written from such a file.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  const std::string big = dir.file("big.properties");
  // 16 << 20 is 16 MiB, or 16777216 bytes; one more byte puts the file just past the limit.
  fs::resize_file(big, (std::uintmax_t{16} << 20) + 1);
  // Each path with the reason its message must end with: a missing file, Latin-1 bytes, the folder
  // itself, a FIFO, an endless character device, and the oversized file.
  const struct {
    std::string path;
    std::string reason;
  } failures[] = {
      {(dir.path() / "missing.properties").string(), "no such file"},
      {dir.file("latin1.properties",
                "gr\xf6\xdf"
                "e=2\n"),
       "not UTF-8 text"},
      {dir.path().string(), "is a folder"},
      {(dir.path() / "fifo").string(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {big, "larger than 16 MiB"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.path);
    // The stream is reset so that each case's output is checked on its own.
    out.str("");
    const ParameterFile read = read_parameters_from_file(f.path, out);
    EXPECT_FALSE(read.parameters);
    EXPECT_EQ(read.error, "Could not read parameters from \"" + f.path + "\": " + f.reason);
    // A failure prints the header and then only the reason.
    EXPECT_EQ(out.str(),
              "\nRetrieving parameters from file " + f.path + "\n\n" + read.error + "\n");
  }
}

// A file that holds no pair at all writes nothing and says so, whether it
// is empty or in another format.
TEST(ParameterReader, NoPairsIsAFailure) {
  ScratchDir dir;
  // Empty text, blank lines, a colon-separated line and plain words hold no pair.
  for (const std::string text : {"", "\n\n", "Sys_heartbeat_hz: 5\n", "just words\n"}) {
    SCOPED_TRACE(text);
    const std::string path = dir.file("p.properties", text);
    std::ostringstream out;
    const ParameterFile read = read_parameters_from_file(path, out);
    EXPECT_FALSE(read.parameters);
    EXPECT_EQ(read.error, "no name=value lines in " + path);
    EXPECT_NE(out.str().find(read.error + "\n"), std::string::npos) << out.str();
  }
}

// The file reader prints the checker's warnings, and a file with an error
// gives no pairs.
TEST(ParameterReader, ReaderPrintsWarningsAndRefusesErrors) {
  ScratchDir dir;
  const std::string path = dir.file("p.properties", "Gain_roll=2\nSys_autostart=0x10\nx=1\nx=2\n");
  std::ostringstream out;
  const ParameterFile read = read_parameters_from_file(path, out);
  EXPECT_FALSE(read.parameters);
  EXPECT_EQ(read.error, "\"" + path +
                            "\" holds a value the board cannot take: line 2: the value of "
                            "Sys_autostart, \"0x10\", is not a decimal "
                            "number");
  EXPECT_NE(out.str().find("Warning: x is given twice, on lines 3 and 4: the later line wins\n"),
            std::string::npos)
      << out.str();
}

TEST(ParameterWriter, ValueTexts) {
  // A float widened to double prints every digit the double needs, so 0.1f reads
  // "0.10000000149011612" while the double 1e-05 stays "1e-05". Whole values keep ".0", and signed
  // zero, NaN and the infinities have fixed texts.
  const std::vector<std::pair<double, std::string>> cases = {
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {static_cast<double>(123456.789f), "123456.7890625"},
      {static_cast<double>(16777216.0f), "16777216.0"},
      {static_cast<double>(1e-05f), "9.999999747378752e-06"},
      {static_cast<double>(1e16f), "1.0000000272564224e+16"},
      {1e-05, "1e-05"},
      {2.0, "2.0"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {std::nan(""), "nan"},
      {INF, "inf"},
      {-INF, "-inf"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(parameter_line("x", value), "x=" + text + std::string(LINE_END));
  }
}

TEST(ParameterWriter, WritesFilteredLinesInIndexOrder) {
  ScratchDir dir;
  // The map sorts the keys 0 to 3 whatever order they are written in here. The filter keeps the
  // two names that contain "Offsets_accel", indices 0 and 2.
  const ParameterList list = {
      {2, {"Offsets_accel_yOffset", static_cast<double>(0.1f)}},
      {0, {"Offsets_accel_xOffset", -0.0}},
      {1, {"Offsets_gyro_xOffset", 3.0}},
      {3, {"Board_mode", 2.0}},
  };
  const std::string path = (dir.path() / OFFSETS_FILENAME).string();
  write_parameters_to_file(list, parameter_check_is_offset, path);
  EXPECT_EQ(slurp(path), "Offsets_accel_xOffset=-0.0\nOffsets_accel_yOffset=0.10000000149011612\n");
  // A later dump to the same name replaces the earlier one.
  write_parameters_to_file(list, {}, path);
  EXPECT_EQ(slurp(path),
            "Offsets_accel_xOffset=-0.0\nOffsets_gyro_xOffset=3.0\n"
            "Offsets_accel_yOffset=0.10000000149011612\nBoard_mode=2.0\n");
  // One entry: the replacement left no temporary file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ParameterWriter, RandomFloatsReadBackExactly) {
  ScratchDir dir;
  // A fixed seed gives the same values on every run.
  std::mt19937 random(20260416);
  std::uniform_int_distribution<std::uint32_t> bits;
  ParameterList list;
  ParameterSet expected;
  const std::vector<std::string> stems = {"p", "Offsets_accel_xOffset", "größe", "温度", "x²"};
  while (list.size() < 3000) {
    // Random bit patterns cover every float exponent. Infinities and NaNs are skipped, so the loop
    // runs until 3000 finite values are in.
    const float value = std::bit_cast<float>(bits(random));
    if (!std::isfinite(value)) continue;
    const int index = static_cast<int>(list.size());
    // Names cycle through five stems, some of them non-ASCII, so the round trip also covers UTF-8
    // names.
    std::string name =
        stems[static_cast<std::size_t>(index) % stems.size()] + "_" + std::to_string(index);
    list[index] = {name, static_cast<double>(value)};
    expected.emplace_back(name, static_cast<double>(value));
  }
  // Values at the edges of the float range and of the notation change.
  for (const float value :
       {std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
        std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(), -0.0f, 0.0f,
        1e16f, 1e-4f, 9.9999e-5f}) {
    const int index = static_cast<int>(list.size());
    list[index] = {"edge" + std::to_string(index), static_cast<double>(value)};
    expected.emplace_back("edge" + std::to_string(index), static_cast<double>(value));
  }
  const std::string path = (dir.path() / "dump.properties").string();
  write_parameters_to_file(list, {}, path);
  std::ostringstream out;
  const auto set = read_parameters_from_file(path, out).parameters;
  ASSERT_TRUE(set);
  EXPECT_TRUE(trov::testing::samePairs(*set, expected));
}

TEST(ParameterWriter, FailedDumpLeavesThePreviousFile) {
  ScratchDir dir;
  const std::string path = dir.file("backup.properties", "Offsets_accel_xOffset=0.5\n");
  const ParameterList list = {{0, {"a", 1.0}}, {1, {"b", 2.0}}, {2, {"c", 3.0}}};
  // Fails after some lines have been produced.
  const ParameterFilter failing = [](const std::string& name, double) -> bool {
    if (name == "c") throw std::runtime_error("lost the board");
    return true;
  };
  EXPECT_THROW(write_parameters_to_file(list, failing, path), std::runtime_error);
  EXPECT_EQ(slurp(path), "Offsets_accel_xOffset=0.5\n");
  // Nothing else is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // The target cannot be replaced: the error names it, and the new file is
  // removed again.
  const fs::path inTheWay = dir.path() / "taken.properties";
  // A non-empty folder at the target cannot be replaced by a file, so the write fails there.
  fs::create_directory(inTheWay);
  fs::create_directory(inTheWay / "inside");
  try {
    write_parameters_to_file(list, {}, inTheWay.string());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(inTheWay.string()), std::string::npos) << error.what();
  }
  // Two entries, the backup file and the folder: the new file was removed again.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  EXPECT_THROW(write_parameters_to_file(list, {}, (dir.path() / "no/such/dir.properties").string()),
               std::runtime_error);
}

// A dump that finds its name taken writes beside it and never replaces it.
TEST(ParameterWriter, KeepNeverReplacesAFile) {
  ScratchDir dir;
  const ParameterList first = {{0, {"a", 1.0}}};
  const ParameterList second = {{0, {"a", 2.0}}};
  const std::string path = (dir.path() / "2026-12-16-10-00-00-000001.properties").string();
  // The first dump takes the name itself. Later ones count up from "-2", each returning the path
  // it wrote, and the first file keeps "a=1.0".
  EXPECT_EQ(write_parameters_to_file(first, {}, path, ExistingFile::KEEP), path);
  const std::string next = (dir.path() / "2026-12-16-10-00-00-000001-2.properties").string();
  EXPECT_EQ(write_parameters_to_file(second, {}, path, ExistingFile::KEEP), next);
  const std::string third = (dir.path() / "2026-12-16-10-00-00-000001-3.properties").string();
  EXPECT_EQ(write_parameters_to_file(second, {}, path, ExistingFile::KEEP), third);
  EXPECT_EQ(slurp(path), "a=1.0\n");
  EXPECT_EQ(slurp(next), "a=2.0\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(ParameterWriter, ReadOnlyTargetIsNotReplacedButALinkIs) {
  ScratchDir dir;
  const ParameterList list = {{0, {"Offsets_accel_xOffset", 1.0}}};
  const std::string target = dir.file("offsets.properties", "Offsets_accel_xOffset=0.5\n");
  // Only read permissions remain, so REPLACE refuses the file before writing anything.
  fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  try {
    write_parameters_to_file(list, {}, target);
    ADD_FAILURE() << "a read-only file was replaced";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not write parameters to \"" + target +
                                         "\": the file is read-only; it was not replaced");
  }
  EXPECT_EQ(slurp(target), "Offsets_accel_xOffset=0.5\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A symbolic link at the target is replaced by the new file; what it
  // pointed to stays.
  const std::string pointed = dir.file("elsewhere.properties", "kept\n");
  const std::string link = (dir.path() / "link.properties").string();
  fs::create_symlink(pointed, link);
  // The link itself becomes a regular file, while the file it pointed to keeps "kept".
  write_parameters_to_file(list, {}, link);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(slurp(link), "Offsets_accel_xOffset=1.0\n");
  EXPECT_EQ(slurp(pointed), "kept\n");
}

// A board's name that would read back as other lines, or not at all, fails
// the dump before anything is written.
TEST(ParameterWriter, RefusesNamesTheReaderWouldNotReadBack) {
  ScratchDir dir;
  // A newline would add a line and "=" would split the pair. The empty name, the space and the
  // invalid UTF-8 byte would not read back.
  for (const std::string& bad : {std::string("a\nSys_autostart"), std::string("a=1"),
                                 std::string(""), std::string("a b"), std::string("x\xff")}) {
    SCOPED_TRACE(bad);
    // The good entry comes first, yet the folder stays empty because names are checked before
    // anything is written. The message names key 7, not position 1.
    const ParameterList list = {{0, {"good", 1.0}}, {7, {bad, 0.0}}};
    const std::string path = (dir.path() / "dump.properties").string();
    try {
      write_parameters_to_file(list, {}, path, ExistingFile::KEEP);
      ADD_FAILURE() << "written";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("parameter 7 is named"), std::string::npos) << e.what();
      // Escaping keeps even the message for the newline name on one line.
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  for (const std::string good : {"Sys_autostart", "größe", "x²", "12"}) {
    EXPECT_TRUE(trov::parameterNameReadable(good)) << good;
  }
}

TEST(DumpFilename, LocalTimeWithMicroseconds) {
  std::tm local{};
  local.tm_year = 2023 - 1900;
  local.tm_mon = 3;
  local.tm_mday = 5;
  local.tm_hour = 9;
  local.tm_min = 7;
  local.tm_sec = 3;
  // A tm_isdst of -1 lets mktime decide daylight saving, so the local fields survive the round
  // trip through dump_filename_at.
  local.tm_isdst = -1;
  const auto when =
      std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::microseconds(512);
  EXPECT_EQ(dump_filename_at(when), "2023-04-05-09-07-03-000512.properties");

  const std::string name = dump_filename_at(std::chrono::system_clock::now());
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}(-\d\d){5}-\d{6}\.properties)"))) << name;
  ::usleep(2000);
  // After the 2000-microsecond pause the microsecond field must differ, so two dumps get two
  // names.
  EXPECT_NE(dump_filename_at(std::chrono::system_clock::now()), name) << "each dump its own name";
}

}  // namespace
}  // namespace zalt
