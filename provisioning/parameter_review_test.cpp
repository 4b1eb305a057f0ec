/*
 * Tests the comparison against one board list that holds a float-rounded value, integers at float
 * precision, a NaN and a name listed twice, then the summary and row text, then the choice of rows
 * to write.
 */
#include "provisioning/parameter_review.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zalt {
namespace {

// The second Gain_roll listing, at 9, is not what the file is compared with.
const ParameterList BOARD = {
    {0, {"Gain_roll", 0.15000000596046448}},  // 0.15f
    {1, {"Serial", 16777216.0}},              // 2^24
    {2, {"Mask", 4294967296.0}},              // 2^32 as a float
    {3, {"Unset", std::numeric_limits<double>::quiet_NaN()}},
    {4, {"Gain_roll", 9.0}},  // listed twice: the first counts
};

TEST(ParameterReview, ComparesAsTheBoardStoresEachValue) {
  struct Case {
    const char* what;
    ParameterSet file;
    std::vector<std::string> differ, unchanged, missing;
    std::size_t in_file;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 16777217 rounds to the float 2^24, so Serial counts as unchanged; 16777218 is the next float,
  // so it differs.
  const Case cases[] = {
      {"equal as floats",
       {{"Gain_roll", 0.15}, {"Serial", 16777217.0}},
       {},
       {"Gain_roll", "Serial"},
       {},
       2},
      {"one float step", {{"Serial", 16777218.0}}, {"Serial"}, {}, {}, 1},
      {"NaN equals NaN", {{"Unset", nan}, {"Gain_roll", nan}}, {"Gain_roll"}, {"Unset"}, {}, 2},
      {"the later line wins", {{"Mask", 1.0}, {"Mask", 4294967296.0}}, {}, {"Mask"}, {}, 1},
      {"not on the board", {{"Nope", 1.0}, {"Serial", 0.0}}, {"Serial"}, {}, {"Nope"}, 2},
      {"the first listing counts", {{"Gain_roll", 9.0}}, {"Gain_roll"}, {}, {}, 1},
      {"nothing", {}, {}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto review = trov::compareParameters(c.file, BOARD);
    std::vector<std::string> differ;
    for (const auto& d : review.differ) differ.push_back(d.name);
    EXPECT_EQ(differ, c.differ);
    EXPECT_EQ(review.unchanged, c.unchanged);
    EXPECT_EQ(review.missing, c.missing);
    EXPECT_EQ(review.inFile, c.in_file);
    // agrees() must hold exactly when nothing differs and nothing is missing, whatever lies only
    // on the board.
    EXPECT_EQ(review.agrees(), c.differ.empty() && c.missing.empty());
  }
}

TEST(ParameterReview, SummaryAndRowsGiveTheValuesAsTheBoardHoldsThem) {
  const auto review =
      trov::compareParameters({{"Serial", 16777218.0}, {"Nope", 2.0}, {"Gain_roll", 0.15}}, BOARD);
  // Only on the board: Mask and Unset; the second Gain_roll listing does not count again.
  EXPECT_EQ(review.summary(),
            "3 in file, 1 differ, 1 unchanged, 1 not on the board, 2 only on the board");
  ASSERT_EQ(review.differ.size(), 1u);
  EXPECT_EQ(trov::differenceLine(review.differ[0]), "Serial: board 16777216, file 16777218");
  // 0.15000000596046448 prints as 0.15, the shortest text that reads back to the same float.
  EXPECT_EQ(trov::differenceLine({"G", 0.15000000596046448, 0.25}), "G: board 0.15, file 0.25");
}

TEST(ParameterReview, ChosenRowsKeepTheFilesOrderAndItsLastValue) {
  const ParameterSet file = {{"A", 1}, {"B", 2}, {"A", 3}, {"C", 4}};
  // A comes first, where its first line stands, with 3 from its later line; the order of the
  // chosen names plays no part.
  EXPECT_EQ(chosen_parameters(file, {"C", "A"}), (ParameterSet{{"A", 3}, {"C", 4}}));
  EXPECT_TRUE(chosen_parameters(file, {}).empty());
}

}  // namespace
}  // namespace zalt
