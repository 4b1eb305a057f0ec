/*
 * Tests parsing, checking and comparing parameter files as table rows, each named by SCOPED_TRACE
 * so a failing row shows its label. parseParameters is held to exact pair lists; checkParameters
 * to exact error and warning texts in order. boardHolds is tested on 32-bit float rounding edges.
 * Two files are compared by turning the first into a board list with asParameterList and passing
 * it to compareParameters.
 */
#include "proto/device/parameter_file.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "proto/testing/parameter_pairs.h"

namespace trov {
namespace {

// Expected value for overflowing texts such as "1e999" and for the writer's "inf"; "-1e999" and
// "-inf" expect -INF.
const double INF = std::numeric_limits<double>::infinity();

struct ReaderCase {
  const char* label;
  std::string text;
  ParameterPairs expected;
};

TEST(ParameterFile, TableOfTexts) {
  // parseParameters alone keeps the leading number of a value ("12abc" gives 12, "1E5" gives 1)
  // and reports nothing; only checkParameters turns those into errors. A value too large for a
  // double reads as an infinity, and "1e-999" reads as 0.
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
      {"the writer's nan and infinities",
       "k=nan\nj=inf\ni=-inf",
       {{"k", std::nan("")}, {"j", INF}, {"i", -INF}}},
      {"words that begin like nan and inf", "k=nanny j=information i=-infinite h=NaN g=Inf", {}},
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
  // ASSERT_TRUE ends the whole test at the first text that is wrongly rejected, not just that row.
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<ParameterPairs> set = parseParameters(c.text);
    ASSERT_TRUE(set);
    EXPECT_TRUE(testing::samePairs(*set, c.expected));
  }
  // Each text holds a pair but is not valid UTF-8, so the whole parse gives none rather than the
  // pairs before the bad bytes.
  for (const std::string bad : {"a=1\xff", "a=\xc0\xaf", "\xed\xa0\x80=1", "a=1\xe2\x82"}) {
    EXPECT_FALSE(parseParameters(bad)) << bad;
  }
}

// errors and warnings must match the output exactly, text and order.
struct CheckCase {
  const char* label;
  std::string text;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Values that would not reach the board as written are errors naming their
// line; names given twice and lines without a pair are warnings.
TEST(ParameterFile, ChecksWhatTheBoardWouldGet) {
  // A million nines overflow to infinity; the message quotes only the first 40 characters followed
  // by "...".
  const std::string millionDigits(1000000, '9');
  // 3.4028235e38 and 3.40282356e38 both round to the largest float, so only 3.5e38, which rounds
  // past it, is an error. Blank and whitespace-only lines raise no "no pair" warning, while "not a
  // pair" and "c: 3" make the count 2. A pair spread over three lines covers all of them.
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
    const std::optional<ParameterText> checked = checkParameters(c.text);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->errors, c.errors);
    EXPECT_EQ(checked->warnings, c.warnings);
    // Every row also checks that each pair has exactly one line number.
    EXPECT_EQ(checked->lines.size(), checked->parameters.size());
  }
}

struct LineCase {
  const char* line;      // the file's second line, after "Other=1"
  ParameterPairs pairs;  // every pair of the file
  std::string error;     // the one error, or none
};

// The reader never takes a value for another: a line the pattern takes only
// in part, or text after "=" that starts like a number the pattern does not
// take, is an error naming its line; a file that holds one writes nothing.
TEST(ParameterFile, EachLineIsItsValueOrAnErrorNamingIt) {
  // std::nan("") is the expected value of every "nan" pair.
  const double NAN_VALUE = std::nan("");
  const ParameterPairs other = {{"Other", 1.0}};
  // Builds the expected pairs: "Other" from the fixed first line, then the one pair this row's
  // line gives.
  const auto with = [&](const char* name, double value) {
    ParameterPairs pairs = other;
    pairs.emplace_back(name, value);
    return pairs;
  };
  // Shared prefix of the messages for rows where Pid_rate_roll_i yields no pair.
  const std::string notDecimal = "line 2: the value of Pid_rate_roll_i, ";
  // Some bad values still give a pair and an error: "0,5" keeps 0, "0.75.5" keeps 0.75, "nan.5"
  // keeps NaN. Text that starts like a number the pattern refuses (".5", "+0.5", "-nan") gives an
  // error and no pair. A word after "=" gives neither. In the last row, "," and "." followed by a
  // blank or a letter end a value without error.
  const std::vector<LineCase> cases = {
      {"Pid_rate_roll_ff=0,5", with("Pid_rate_roll_ff", 0.0),
       "line 2: the value of Pid_rate_roll_ff, \"0,5\", is not a decimal number (the decimal "
       "separator is \".\")"},
      {"BoardTavik_ledBrightness=0.75.5", with("BoardTavik_ledBrightness", 0.75),
       "line 2: the value of BoardTavik_ledBrightness, \"0.75.5\", is not a decimal number"},
      {"Pid_rate_roll_i=.5", other,
       notDecimal + "\".5\", is not a decimal number (a digit must come before the point)"},
      {"Pid_rate_roll_i=+0.5", other,
       notDecimal + "\"+0.5\", is not a decimal number (the only sign a value takes is the ASCII "
                    "\"-\")"},
      {"Pid_rate_roll_i = -.5", other,
       notDecimal + "\"-.5\", is not a decimal number (a digit must come before the point)"},
      {"Pid_rate_roll_i=\u22120.5", other,
       notDecimal + "\"\u22120.5\", is not a decimal number (the only sign a value takes is the "
                    "ASCII \"-\")"},
      {"Pid_rate_roll_i=\uff0b0.5", other,
       notDecimal + "\"\uff0b0.5\", is not a decimal number (the only sign a value takes is the "
                    "ASCII \"-\")"},
      {"Pid_rate_roll_i=+inf", other,
       notDecimal + "\"+inf\", is not a decimal number (the only sign a value takes is the ASCII "
                    "\"-\")"},
      {"Pid_rate_roll_i=-nan", other,
       notDecimal + "\"-nan\", is not a decimal number (the texts of values that are not finite "
                    "are \"nan\", \"inf\" and \"-inf\")"},
      {"Pid_rate_roll_i=nan.5", with("Pid_rate_roll_i", NAN_VALUE),
       notDecimal + "\"nan.5\", is not a decimal number"},
      {"Unset=nan", with("Unset", NAN_VALUE), ""},
      {"Batt_volt_low=-inf", with("Batt_volt_low", -INF), ""},
      {"x = word", other, ""},
      {"x = - word", other, ""},
      {"Gain=1.5 \t ", with("Gain", 1.5), ""},
      {"Gain=1.5\r\nnext line", with("Gain", 1.5), ""},
      {"Gain=0,5\r\n", with("Gain", 0.0),
       "line 2: the value of Gain, \"0,5\", is not a decimal number (the decimal separator is "
       "\".\")"},
      {"a=1, b=2. c=3,x", {{"Other", 1.0}, {"a", 1.0}, {"b", 2.0}, {"c", 3.0}}, ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<ParameterText> checked = checkParameters(std::string("Other=1\n") + c.line);
    ASSERT_TRUE(checked);
    EXPECT_TRUE(testing::samePairs(checked->parameters, c.pairs));
    // Rows with an empty error expect no errors at all; the rest expect exactly one.
    EXPECT_EQ(checked->errors,
              c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
  }
}

// The board keeps 32-bit floats: a value is written unless the board holds
// exactly the float the file's value rounds to.
TEST(ParameterFile, ComparesExactlyAsTheBoardStoresIt) {
  const double NAN_VALUE = std::nan("");
  // held is the board's float widened to double; requested is the file's double. same is whether
  // the two agree once the file's value is rounded to a float.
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
  for (const auto& c : cases) {
    // A failing row prints both values.
    EXPECT_EQ(boardHolds(c.held, c.requested), c.same) << c.held << " vs " << c.requested;
  }
}

// Two files: the first stands where a board would, each name once with its
// last value, listed in the order of its first line.
TEST(ParameterFile, ComparesTwoFiles) {
  // A appears twice, so the list keeps it at index 0, from its first line, with its last value 3.
  const ParameterPairs a = {{"A", 1}, {"B", 2}, {"A", 3}, {"Only_a", 0}};
  EXPECT_EQ(asParameterList(a),
            (ParameterIndex{{0, {"A", 3.0}}, {1, {"B", 2.0}}, {2, {"Only_a", 0.0}}}));
  // In b, 2.0000003 rounds to the float one step above 2 (a step of 2^-22, about 2.38e-7). The
  // shortest text that reads back to that float is "2.0000002". b's A ends at 3, matching a's last
  // A, so A is unchanged. C is missing, and Only_a is only on the board.
  const ParameterPairs b = {{"B", 2.0000003}, {"A", 1}, {"C", 5}, {"A", 3}};
  const ParameterComparison comparison = compareParameters(b, asParameterList(a));
  EXPECT_EQ(comparison.summary(),
            "3 in file, 1 differ, 1 unchanged, 1 not on the board, 1 only on the board");
  ASSERT_EQ(comparison.differ.size(), 1u);
  EXPECT_EQ(differenceLine(comparison.differ[0]), "B: board 2, file 2.0000002");
  EXPECT_EQ(comparison.unchanged, std::vector<std::string>{"A"});
  EXPECT_EQ(comparison.missing, std::vector<std::string>{"C"});
  EXPECT_FALSE(comparison.agrees());
  // a against its own list agrees, because both sides collapse A to its last value.
  EXPECT_TRUE(compareParameters(a, asParameterList(a)).agrees());
  // Names only the board lists are counted once each, and are no difference.
  const ParameterComparison partial = compareParameters(
      {{"B", 2}}, {{0, {"A", 1.0}}, {1, {"B", 2.0}}, {2, {"A", 4.0}}, {3, {"D", 0.0}}});
  EXPECT_EQ(partial.onlyOnBoard, 2u);
  EXPECT_TRUE(partial.agrees());
}

}  // namespace
}  // namespace trov
