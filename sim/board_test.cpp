// The options each board of a multi-board process gets: numbered file names,
// its own seed and its own ESP32 MAC.
#include "sim/board.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(PerBoardOptionsTest, BoardNumberGoesBeforeTheLastComponentsExtension) {
  struct Case {
    const char* path;
    int board;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {"b.json", 1, "b-1.json"},
           {"/tmp/zb", 3, "/tmp/zb-3"},
           {"out/log.tar.gz", 2, "out/log.tar-2.gz"},
           {"/tmp/a.d/zb", 2, "/tmp/a.d/zb-2"},  // a dot in a directory is no extension
           {"dir/.state", 2, "dir/.state-2"},    // nor is a leading dot
           {".state.json", 12, ".state-12.json"},
       }) {
    EXPECT_EQ(perBoardPath(c.path, c.board), c.expected) << c.path;
  }
}

TEST(PerBoardOptionsTest, EveryBoardWritesItsOwnFilesAndDrawsFromItsOwnSeed) {
  BoardOptions shared;
  shared.stateFile = "b.json";
  shared.logFile = "t.jsonl";
  shared.link = "/tmp/zb";
  shared.apImagePath = "ap.bin";  // read by every board
  shared.seed = 40;
  shared.corruptRate = 0.5;

  BoardOptions one = optionsForBoard(shared, 1, 1);
  EXPECT_EQ(one.stateFile, "b.json");
  EXPECT_EQ(one.link, "/tmp/zb");
  EXPECT_EQ(one.seed, 40u);

  BoardOptions third = optionsForBoard(shared, 3, 3);
  EXPECT_EQ(third.stateFile, "b-3.json");
  EXPECT_EQ(third.logFile, "t-3.jsonl");
  EXPECT_EQ(third.link, "/tmp/zb-3");
  EXPECT_EQ(third.apImagePath, "ap.bin");
  EXPECT_EQ(third.seed, 42u);
  EXPECT_EQ(third.corruptRate, 0.5);
  EXPECT_EQ(optionsForBoard(shared, 1, 3).seed, 40u);
  EXPECT_EQ(optionsForBoard(shared, 1, 3).espMacOffset, 0u) << "board 1 keeps the MAC";
  EXPECT_EQ(third.espMacOffset, 2u);
  EXPECT_EQ(one.espMacOffset, 0u);

  BoardOptions noFiles;
  EXPECT_TRUE(optionsForBoard(noFiles, 2, 2).stateFile.empty()) << "no file stays no file";
}

// The device part (last three bytes) counts on; the vendor's part stays.
TEST(PerBoardOptionsTest, MacOffsetCountsInTheDevicePartAlone) {
  using Mac = std::array<std::uint8_t, 6>;
  struct Case {
    Mac mac;
    std::uint32_t offset;
    Mac expected;
  };
  for (const auto& c : std::vector<Case>{
           {{0x24, 0x0a, 0xc4, 0x12, 0x34, 0x56}, 0, {0x24, 0x0a, 0xc4, 0x12, 0x34, 0x56}},
           {{0x24, 0x0a, 0xc4, 0x12, 0x34, 0x56}, 1, {0x24, 0x0a, 0xc4, 0x12, 0x34, 0x57}},
           {{0x24, 0x0a, 0xc4, 0x12, 0xff, 0xff}, 1, {0x24, 0x0a, 0xc4, 0x13, 0x00, 0x00}},
           {{0x24, 0x0a, 0xc4, 0xff, 0xff, 0xfe}, 3, {0x24, 0x0a, 0xc4, 0x00, 0x00, 0x01}},
       }) {
    EXPECT_EQ(macPlus(c.mac, c.offset), c.expected) << c.offset;
  }
}

}  // namespace
}  // namespace sim
