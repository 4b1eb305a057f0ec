/*
 * Tests the provisioning utilities: parsing and checking name=value parameter text, reading
 * parameter files and their failure messages, comparing values as the board stores them, writing
 * dumps that replace or keep an existing file, naming dumps by local time, the console helpers,
 * and the recursive file finder. TempDir supplies a fresh folder for each test through POSIX
 * mkdtemp, and SameSet compares parsed sets bit for bit, so the sign of zero and NaN are checked
 * exactly. The Finder fixture builds a small tree with symbolic links in SetUp and searches it
 * through a link to its root.
 */
#include "provisioning/utility.h"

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
#include <set>
#include <sstream>
#include <stdexcept>

namespace zalt {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed again.
class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so the buffer must be
  // writable; a null return throws, so no test runs without its folder.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zalt-prov-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  // As in the platform tests, the error_code overload keeps the destructor from throwing, and a
  // failed cleanup is ignored.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Creates the parent folders, writes the contents in binary mode and returns the full path, so a
  // test can make a file and pass its path in one expression.
  std::string file(const std::string& name, const std::string& contents = "") const {
    const fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
    return p.string();
  }

 private:
  fs::path path_;
};

// Reads the whole file in binary mode, so line ends and every byte reach the comparison unchanged.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names equal and values bit for bit (so -0.0 differs from 0.0).
::testing::AssertionResult SameSet(const ParameterSet& actual, const ParameterSet& expected) {
  // A size mismatch fails at once, and the loop stops at the first pair that differs.
  bool same = actual.size() == expected.size();
  for (std::size_t i = 0; same && i < actual.size(); ++i) {
    // bit_cast compares the 64-bit patterns, so 0.0 and -0.0 differ; any two NaNs count as equal
    // through the separate isnan check, even when their bits differ.
    same = actual[i].first == expected[i].first &&
           (std::bit_cast<std::uint64_t>(actual[i].second) ==
                std::bit_cast<std::uint64_t>(expected[i].second) ||
            (std::isnan(actual[i].second) && std::isnan(expected[i].second)));
  }
  if (same) return ::testing::AssertionSuccess();
  // The failure message prints both sets with parameter_value_text, so "-0.0", "nan" and "inf"
  // stay distinct in the output.
  auto show = [](const ParameterSet& set) {
    std::string text;
    for (const auto& [name, value] : set)
      text += "(" + name + ", " + parameter_value_text(value) + ") ";
    return text;
  };
  return ::testing::AssertionFailure() << "got " << show(actual) << "\nwanted " << show(expected);
}

const double INF = std::numeric_limits<double>::infinity();

struct ReaderCase {
  const char* label;
  std::string text;
  ParameterSet expected;
};

TEST(ParameterReader, TableOfTexts) {
  // The expected sets show the value grammar: an optional minus, digits, an optional fraction and
  // an optional lower-case e exponent. The longest valid prefix is kept, so "1E5" gives 1 and
  // "5.e3" gives 5. A value starting with "+", "." or a letter drops its pair, and the name is the
  // last run of word characters before the "=".
  const std::vector<ReaderCase> cases = {
      {"pairs in order, duplicates kept",
       "alpha=1\nbeta = -2.5e-3\nalpha=3",
       {{"alpha", 1.0}, {"beta", -0.0025}, {"alpha", 3.0}}},
      {"exponent", "gain=1e5", {{"gain", 100000.0}}},
      {"exponent with sign and zero", "gain=1e+05", {{"gain", 100000.0}}},
      {"upper-case E ends the value", "gain=1E5", {{"gain", 1.0}}},
      {"digits-only name", "12=3", {{"12", 3.0}}},
      {"no comments", "// x = 1", {{"x", 1.0}}},
      {"dotted key keeps its last word", "a.b = 5", {{"b", 5.0}}},
      {"hyphenated key keeps its last word", "a-b=5", {{"b", 5.0}}},
      {"leading part of a value", "k=12abc", {{"k", 12.0}}},
      {"value then a pair without blank", "k=12abc=5", {{"k", 12.0}, {"abc", 5.0}}},
      {"fraction then upper-case exponent", "k=1.5E3", {{"k", 1.5}}},
      {"point without digits", "k=5.", {{"k", 5.0}}},
      {"point without digits before e", "k=5.e3", {{"k", 5.0}}},
      {"e without digits", "k=1e", {{"k", 1.0}}},
      {"e and sign without digits", "k=1e-x", {{"k", 1.0}}},
      {"full value", "k=-12.250e-2;", {{"k", -0.1225}}},
      {"negative zero", "k=-0", {{"k", -0.0}}},
      {"overflow and underflow",
       "a=1e999 b=-1e999 c=1e-999",
       {{"a", INF}, {"b", -INF}, {"c", 0.0}}},
      {"plus sign", "k=+5", {}},
      {"leading point", "k=.5", {}},
      {"nan and inf", "k=nan\nj=inf\ni=-inf", {}},
      {"blank after the minus", "k= - 5", {}},
      {"two equals signs", "a==1", {}},
      {"a value then an equals sign", "a=1=2", {{"a", 1.0}}},
      {"several pairs on a line", "a=1 b=2\tc=3", {{"a", 1.0}, {"b", 2.0}, {"c", 3.0}}},
      {"pair over three lines", "a\n=\n 7", {{"a", 7.0}}},
      {"text around and blank lines", "header line\n\n  x = 4  trailing\n\nfooter", {{"x", 4.0}}},
      {"CR LF line ends", "a=1\r\nb=2\r\n", {{"a", 1.0}, {"b", 2.0}}},
      {"words without equals sign before a pair", "some words here k=1", {{"k", 1.0}}},
      {"nothing", "", {}},
      {"only blanks", " \n\t\n", {}},
      {"non-ASCII letters",
       "größe=2\nпараметр_1 = 3\n温度=5",
       {{"größe", 2.0}, {"параметр_1", 3.0}, {"温度", 5.0}}},
      {"non-ASCII digits in names", "x²=4 ٣=1", {{"x²", 4.0}, {"٣", 1.0}}},
      {"non-ASCII digits are no value", "k=٣", {}},
      {"combining mark is no word character", "e\u0301=1", {}},
      {"non-ASCII spaces", "k\u00a0=\u20031", {{"k", 1.0}}},
      {"byte order mark",
       "\xef\xbb\xbf"
       "a=1",
       {{"a", 1.0}}},
  };
  // Every text here must give an engaged optional, even one with no pairs; only the invalid byte
  // sequences below give nullopt.
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<ParameterSet> set = parse_parameters(c.text);
    ASSERT_TRUE(set);
    EXPECT_TRUE(SameSet(*set, c.expected));
  }
  // Texts with bytes that are not valid UTF-8 make parse_parameters return nullopt rather than an
  // empty set.
  for (const std::string bad : {"a=1\xff", "a=\xc0\xaf", "\xed\xa0\x80=1", "a=1\xe2\x82"}) {
    EXPECT_FALSE(parse_parameters(bad)) << bad;
  }
}

TEST(ParameterReader, FileOrMessage) {
  TempDir dir;
  const std::string good = dir.file("p.properties", "alpha=1\nbeta = -2.5e-3\n");
  std::ostringstream out;
  const auto set = read_parameters_from_file(good, out).parameters;
  ASSERT_TRUE(set);
  EXPECT_TRUE(SameSet(*set, {{"alpha", 1.0}, {"beta", -0.0025}}));
  // On success the reader prints only the header with the path, and nothing after it.
  EXPECT_EQ(out.str(), "\nRetrieving parameters from file " + good + "\n\n");

  // Each failure names the file and the reason; no pairs are returned, so
  // nothing is written from such a file.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  const std::string big = dir.file("big.properties");
  // 16 << 20 is 16,777,216 bytes, so the file is one byte over 16 MiB, the smallest size the
  // reader is expected to refuse.
  fs::resize_file(big, (std::uintmax_t{16} << 20) + 1);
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
    // Clearing the stream between cases makes each comparison see the output of one read only.
    out.str("");
    const ParameterFile read = read_parameters_from_file(f.path, out);
    EXPECT_FALSE(read.parameters);
    // The error quotes the path and adds a short reason; the printed output is the header followed
    // by that same error on its own line.
    EXPECT_EQ(read.error, "Could not read parameters from \"" + f.path + "\": " + f.reason);
    EXPECT_EQ(out.str(),
              "\nRetrieving parameters from file " + f.path + "\n\n" + read.error + "\n");
  }
}

// A file that holds no pair at all writes nothing and says so, whether it
// is empty or in another format.
TEST(ParameterReader, NoPairsIsAFailure) {
  TempDir dir;
  // An empty text, blank lines, a colon format and plain words all parse to no pairs, and the test
  // expects each to count as a failure.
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

struct CheckCase {
  const char* label;
  std::string text;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Values that would not reach the board as written are errors naming their
// line; names given twice and lines without a pair are warnings.
TEST(ParameterReader, ChecksWhatTheBoardWouldGet) {
  // The million nines overflow any float; the expected error quotes only their first 40
  // characters, followed by "...".
  const std::string millionDigits(1000000, '9');
  // The test expects 3.40282356e38 to be accepted because it still rounds to the largest float,
  // while 3.5e38 is too large. A letter straight after the digits makes a value an error, but ".",
  // ";" and a blank followed by other text are accepted.
  const std::vector<CheckCase> cases = {
      {"a clean file", "a=1\nb = 2.5\n\n  \nc=-0\n", {}, {}},
      {"largest float and just past it",
       "a=3.4028235e38\nb=3.40282356e38\nc=3.5e38\n",
       {"line 3: the value of c, \"3.5e38\", is too large for the board (a 32-bit float)"},
       {}},
      {"infinities",
       "Batt_volt_low=1e999\nk=-1e400\n",
       {"line 1: the value of Batt_volt_low, \"1e999\", is too large for the board (a 32-bit "
        "float)",
        "line 2: the value of k, \"-1e400\", is too large for the board (a 32-bit float)"},
       {}},
      {"a million digits",
       "big=" + millionDigits,
       {"line 1: the value of big, \"" + millionDigits.substr(0, 40) +
        "...\", is too large for the board (a 32-bit float)"},
       {}},
      {"letters the pattern did not take",
       "Sys_autostart=0x10\nk=12abc\nm=1.5E3\nn=1e\n",
       {"line 1: the value of Sys_autostart, \"0x10\", is not a decimal number",
        "line 2: the value of k, \"12abc\", is not a decimal number",
        "line 3: the value of m, \"1.5E3\", is not a decimal number",
        "line 4: the value of n, \"1e\", is not a decimal number"},
       {}},
      {"what is not a letter ends a value", "k=5.\nj=2;\ni=3 # x\n", {}, {}},
      {"a name given twice",
       "Sys_heartbeat_hz=5\nother=1\nSys_heartbeat_hz=1\n",
       {},
       {"Sys_heartbeat_hz is given twice, on lines 1 and 3: the later line wins"}},
      {"lines without a pair",
       "a=1\nnot a pair\nb=2\nc: 3\n",
       {},
       {"2 lines hold no name=value pair; the first is line 2"}},
      {"a pair over lines covers them", "a\n=\n 7\n", {}, {}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<ParameterText> checked = check_parameters(c.text);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->errors, c.errors);
    EXPECT_EQ(checked->warnings, c.warnings);
    // Each parsed pair carries the number of its line, so the two lists must have equal sizes.
    EXPECT_EQ(checked->lines.size(), checked->parameters.size());
  }
  // The file reader prints them, and a file with an error gives no pairs.
  TempDir dir;
  const std::string path = dir.file("p.properties", "Gain_roll=2\nSys_autostart=0x10\nx=1\nx=2\n");
  std::ostringstream out;
  const ParameterFile read = read_parameters_from_file(path, out);
  EXPECT_FALSE(read.parameters);
  // The error names the file and the first error found, with its line number.
  EXPECT_EQ(read.error, "Nothing will be written from \"" + path +
                            "\": line 2: the value of Sys_autostart, \"0x10\", is not a decimal "
                            "number");
  EXPECT_NE(out.str().find("Warning: x is given twice, on lines 3 and 4: the later line wins\n"),
            std::string::npos)
      << out.str();
}

// The board keeps 32-bit floats: a value is written unless the board holds
// exactly the float the file's value rounds to.
TEST(ParameterCompare, ExactAsTheBoardStoresIt) {
  // NaN is built with std::nan so the cases can test NaN against itself and against a number.
  const double NAN_VALUE = std::nan("");
  const struct {
    double held;
    double requested;
    bool same;
  } cases[] = {
      {115200, 115201, false},
      {101325, 101326, false},
      {176126, 176127, false},
      {4021337, 4021300, false},
      {static_cast<double>(0.1f), 0.1, true},
      {static_cast<double>(123456.789f), 123456.789, true},
      {16777216, 16777217, true},  // 2^24 + 1 rounds to 2^24 as a float
      {0.0, -0.0, true},
      {-0.0, 0.0, true},
      {0.0, 1e-30, false},
      {0.0, 1e-50, true},  // rounds to zero as a float
      {NAN_VALUE, NAN_VALUE, true},
      {1.0, NAN_VALUE, false},
      {NAN_VALUE, 1.0, false},
      {static_cast<double>(std::numeric_limits<float>::max()), 3.4028235e38, true},
      {INF, 1e39, false},
      {INF, INF, true},
  };
  // held is what the board reports and requested is what the file asks for; same tells whether the
  // write can be skipped.
  for (const auto& c : cases) {
    EXPECT_EQ(board_holds(c.held, c.requested), c.same) << c.held << " vs " << c.requested;
  }
}

TEST(ParameterWriter, ValueTexts) {
  // The texts are the shortest that read back as the same double: 0.1f widened to double prints as
  // "0.10000000149011612". Whole numbers keep ".0", 0.0001 stays in plain form while 1e-05
  // switches to an exponent, and 1e16f prints as "1.0000000272564224e+16".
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
  for (const auto& [value, text] : cases) EXPECT_EQ(parameter_value_text(value), text);
}

TEST(ParameterWriter, WritesFilteredLinesInIndexOrder) {
  TempDir dir;
  // Entries are listed as 2, 0, 1, 3, but the file shows them in index order; the offset filter
  // keeps the two accel offsets and drops the gyro offset and Board_mode.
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
  // Only the target remains in the folder, so the writer leaves no helper file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ParameterWriter, RandomFloatsReadBackExactly) {
  TempDir dir;
  // A fixed seed makes the same 3000 values come up on every run.
  std::mt19937 random(20260416);
  std::uniform_int_distribution<std::uint32_t> bits;
  ParameterList list;
  ParameterSet expected;
  const std::vector<std::string> stems = {"p", "Offsets_accel_xOffset", "größe", "温度", "x²"};
  while (list.size() < 3000) {
    // Random 32-bit patterns taken as floats cover every exponent, subnormals included; infinities
    // and NaNs are drawn again.
    const float value = std::bit_cast<float>(bits(random));
    if (!std::isfinite(value)) continue;
    const int index = static_cast<int>(list.size());
    // The names cycle through five stems, non-ASCII ones among them, and the index makes each name
    // unique.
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
    // The edge values take the indices after the random ones, so index order and the order of
    // expected stay the same.
    const int index = static_cast<int>(list.size());
    list[index] = {"edge" + std::to_string(index), static_cast<double>(value)};
    expected.emplace_back("edge" + std::to_string(index), static_cast<double>(value));
  }
  const std::string path = (dir.path() / "dump.properties").string();
  write_parameters_to_file(list, {}, path);
  std::ostringstream out;
  const auto set = read_parameters_from_file(path, out).parameters;
  ASSERT_TRUE(set);
  // The bit-for-bit comparison shows that each float survives writing and reading back exactly,
  // sign of zero included.
  EXPECT_TRUE(SameSet(*set, expected));
}

TEST(ParameterWriter, FailedDumpLeavesThePreviousFile) {
  TempDir dir;
  const std::string path = dir.file("backup.properties", "Offsets_accel_xOffset=0.5\n");
  const ParameterList list = {{0, {"a", 1.0}}, {1, {"b", 2.0}}, {2, {"c", 3.0}}};
  // Fails after some lines have been produced.
  const ParameterFilter failing = [](const std::string& name, double) -> bool {
    if (name == "c") throw std::runtime_error("lost the board");
    return true;
  };
  EXPECT_THROW(write_parameters_to_file(list, failing, path), std::runtime_error);
  // The earlier content is intact, so the failed dump never reached the target.
  EXPECT_EQ(slurp(path), "Offsets_accel_xOffset=0.5\n");
  // Nothing else is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // The target cannot be replaced: the error names it, and the new file is
  // removed again.
  const fs::path inTheWay = dir.path() / "taken.properties";
  fs::create_directory(inTheWay);
  // A directory with an entry inside cannot be replaced by a file, so the write must fail and name
  // the target.
  fs::create_directory(inTheWay / "inside");
  try {
    write_parameters_to_file(list, {}, inTheWay.string());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(inTheWay.string()), std::string::npos) << error.what();
  }
  // Two entries remain, backup.properties and the directory taken.properties, so the new file was
  // removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // A missing parent folder also makes the write throw rather than create the folders.
  EXPECT_THROW(write_parameters_to_file(list, {}, (dir.path() / "no/such/dir.properties").string()),
               std::runtime_error);
}

// A dump that finds its name taken writes beside it and never replaces it.
TEST(ParameterWriter, KeepNeverReplacesAFile) {
  TempDir dir;
  const ParameterList first = {{0, {"a", 1.0}}};
  const ParameterList second = {{0, {"a", 2.0}}};
  // With KEEP, a taken name gets "-2", then "-3", inserted before the extension, and the returned
  // path tells the caller where the dump went.
  const std::string path = (dir.path() / "2026-12-16-10-00-00-000001.properties").string();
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
  TempDir dir;
  const ParameterList list = {{0, {"Offsets_accel_xOffset", 1.0}}};
  const std::string target = dir.file("offsets.properties", "Offsets_accel_xOffset=0.5\n");
  // With every write bit removed, the test expects a refusal that names the file and leaves its
  // content as it was.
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
  // The dump writes through the link's name: a regular file takes the link's place, and the file
  // it pointed to keeps its content.
  fs::create_symlink(pointed, link);
  write_parameters_to_file(list, {}, link);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(slurp(link), "Offsets_accel_xOffset=1.0\n");
  EXPECT_EQ(slurp(pointed), "kept\n");
}

// A board's name that would read back as other lines, or not at all, fails
// the dump before anything is written.
TEST(ParameterWriter, RefusesNamesTheReaderWouldNotReadBack) {
  TempDir dir;
  // The names are: one with a newline, which would read back as two lines; one with an "="; an
  // empty one; one with a blank; and one with an invalid byte.
  for (const std::string& bad : {std::string("a\nSys_autostart"), std::string("a=1"),
                                 std::string(""), std::string("a b"), std::string("x\xff")}) {
    SCOPED_TRACE(bad);
    // A good name at index 0 comes before the bad one at index 7, and the folder must still be
    // empty afterwards, so names are checked before anything is written.
    const ParameterList list = {{0, {"good", 1.0}}, {7, {bad, 0.0}}};
    const std::string path = (dir.path() / "dump.properties").string();
    try {
      write_parameters_to_file(list, {}, path, ExistingFile::KEEP);
      ADD_FAILURE() << "written";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("parameter 7 is named"), std::string::npos) << e.what();
      // The message stays on one line even when the name it reports holds a newline.
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  // Non-ASCII letters, a superscript digit and a digits-only name are readable names.
  for (const std::string good : {"Sys_autostart", "größe", "x²", "12"}) {
    EXPECT_TRUE(parameter_name_readable(good)) << good;
  }
}

TEST(DumpFilename, LocalTimeWithMicroseconds) {
  // tm_year counts from 1900 and tm_mon from 0, so 3 is the fourth month; tm_isdst -1 lets mktime
  // decide whether summer time applies.
  std::tm local{};
  local.tm_year = 2023 - 1900;
  local.tm_mon = 3;
  local.tm_mday = 5;
  local.tm_hour = 9;
  local.tm_min = 7;
  local.tm_sec = 3;
  local.tm_isdst = -1;
  const auto when =
      std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::microseconds(512);
  EXPECT_EQ(dump_filename_at(when), "2023-04-05-09-07-03-000512.properties");

  const std::string name = dump_filename_at(std::chrono::system_clock::now());
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}(-\d\d){5}-\d{6}\.properties)"))) << name;
  ::usleep(2000);
  EXPECT_NE(dump_filename_at(std::chrono::system_clock::now()), name) << "each dump its own name";
}

TEST(ConsoleHelpers, HeaderAndCountdown) {
  std::ostringstream out;
  header("Retrieving parameters", out);
  EXPECT_EQ(out.str(), "\nRetrieving parameters\n\n");

  // Zero and negative counts print only the label and end the line, with no numbers and no
  // waiting.
  for (const int seconds : {0, -4}) {
    out.str("");
    verbose_countdown(seconds, "Waiting", out);
    EXPECT_EQ(out.str(), "Waiting: \n\n");
  }

  out.str("");
  const auto start = std::chrono::steady_clock::now();
  // A count of 2 prints "2" and "1", each on its own line, and must take at least two seconds in
  // all.
  verbose_countdown(2, "Timeout, waiting while the parameters are being written", out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(out.str(), "Timeout, waiting while the parameters are being written: 2\n1\n\n\n");
}

// root/ with files, a subdirectory two levels deep, a link to a
// subdirectory (not entered) and a link to a file (matched).
class Finder : public ::testing::Test {
 protected:
  // The names fw[1].bin and fw1.bin let one test tell a bracket pattern apart from an exact name,
  // and ESP32.BIN checks that case matters.
  void SetUp() override {
    for (const char* name : {"a.bin", "ESP32.BIN", "fw[1].bin", "fw1.bin", "notes.txt", "sub/b.bin",
                             "sub/deeper/c.bin"}) {
      dir.file("root/" + std::string(name), "x");
    }
    fs::create_directory(root / "dir.bin");
    // The linked folder points at sub; the expected results list sub's files once only, so a
    // folder reached through a link is not entered.
    fs::create_directory_symlink(root / "sub", root / "linked");
    fs::create_symlink(root / "a.bin", root / "alias.bin");
    // Searches start at via-link, so the results show that the start folder is resolved to its
    // real path.
    fs::create_directory_symlink(root, dir.path() / "via-link");
  }

  // The default start is now, so the cut-off is not reached during an ordinary search.
  std::vector<std::string> find(
      const std::string& pattern,
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now()) {
    std::vector<std::string> found;
    _find_files_recursive_iter(
        pattern, [&](const std::string& path) { found.push_back(path); }, dir.path() / "via-link",
        start);
    return found;
  }

  // Builds the expected path from the canonical root without resolving the last part, so alias.bin
  // stays alias.bin and is not turned into a.bin.
  std::string real(const std::string& relative) {
    return (fs::canonical(root) / relative).string();
  }

  TempDir dir;
  // Declared after dir, so it is initialized once TempDir's constructor has created the folder.
  fs::path root = dir.path() / "root";
};

TEST_F(Finder, WalksTopDownWithResolvedAbsolutePaths) {
  const auto found = find("*.bin");
  // Six matches: four at the top and two below; ESP32.BIN differs in case, dir.bin is a folder and
  // linked is not entered.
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
  // "fw[1].bin" finds the file named exactly so as well as fw1.bin. An unclosed "[" matches
  // nothing, and "*" finds every file but no folder.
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
  const auto found = find("*.bin", late);
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
            (std::set<std::string>{real("a.bin"), real("alias.bin"), real("fw[1].bin"),
                                   real("fw1.bin")}));
}

TEST_F(Finder, FromTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process, so it is restored before the expectation,
  // which cannot leave the process in sub.
  fs::current_path(root / "sub");
  const auto found = find_files_recursive_cwd("*.bin");
  fs::current_path(previous);
  // The result is compared as a vector, in walk order: the start folder's file first, then the
  // folder below.
  EXPECT_EQ(found, (std::vector<std::string>{real("sub/b.bin"), real("sub/deeper/c.bin")}));
}

}  // namespace
}  // namespace zalt
