// zalt-esp against zalt-board's ESP32 losing one reply (--esp-drop-replies)
// at each command of a clean write: every run ends in a verified image; two
// replies lost in a row end the run with an error.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "espflash/testing/test_support.h"
#include "sim/testing/board_process.h"

namespace espflash {
namespace {

using Args = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;
using testing::md5Hex;
using testing::ScratchDir;

// What one write left behind.
struct WriteRun {
  int status = -1;
  std::string out;
  std::string err;
  std::size_t commands = 0;  // command packets the ESP32 heard
  int baud = 0;              // the ESP32's rate at the end
  std::string md5;           // of the region written at 0x10000 ("" when none)
};

// 5 KiB that does not compress: six data blocks.
Bytes smallImage() {
  std::mt19937 rng(3);
  Bytes image(5 * 1024);
  for (auto& b : image) b = static_cast<std::uint8_t>(rng());
  return image;
}

// Writes the image at 0x10000, at 921600 baud, to a fresh board whose ESP32
// loses the replies to `drops` (counted from 1, SYNCs included). The board
// garbles bytes sent at another rate than the chip's.
WriteRun writeWithLostReplies(const std::string& drops) {
  ScratchDir dir;
  const std::string state = dir / "board.json";
  Args boardArgs{"--esp-only", "--check-baud", "on", "--state", state};
  if (!drops.empty()) {
    boardArgs.push_back("--esp-drop-replies");
    boardArgs.push_back(drops);
  }
  sim::testing::BoardProcess board(boardArgs);
  const auto outcome = sim::testing::BoardProcess::runProgram(
      std::string(ZALT_BIN_DIR) + "/espflash/zalt-esp",
      {"--after", "no_reset", "--connect-attempts", "1", "-b", "921600", "-p", board.port(),
       "write_flash", "0x10000", dir.save("app.bin", smallImage())},
      std::chrono::seconds(60));
  board.stop();
  WriteRun run{outcome.status, outcome.out, outcome.err};
  rapidjson::Document doc;
  doc.Parse(sim::testing::readText(state).c_str());
  if (doc.HasParseError() || !doc.HasMember("esp32")) return run;
  const auto& esp = doc["esp32"];
  run.commands = esp["commands"].GetUint();
  run.baud = esp["baud"].GetInt();
  // A write that started over leaves one region per start; the last counts.
  for (const auto& r : esp["regions"].GetArray()) {
    if (r["offset"].GetUint() == 0x10000) run.md5 = r["md5"].GetString();
  }
  return run;
}

// Runs the cases a few at a time: each mostly waits out one time-out.
std::vector<WriteRun> writeAll(const std::vector<std::string>& drops) {
  constexpr std::size_t AT_ONCE = 6;
  std::vector<WriteRun> runs;
  for (std::size_t from = 0; from < drops.size(); from += AT_ONCE) {
    std::vector<std::future<WriteRun>> batch;
    for (std::size_t i = from; i < std::min(drops.size(), from + AT_ONCE); ++i) {
      batch.push_back(std::async(std::launch::async, writeWithLostReplies, drops[i]));
    }
    for (auto& f : batch) runs.push_back(f.get());
  }
  return runs;
}

// A clean write's commands, in order: SYNC, nine READ_REGs (detection),
// CHANGE_BAUDRATE, SPI_ATTACH, SPI_SET_PARAMS, FLASH_DEFL_BEGIN, the data
// blocks, SPI_FLASH_MD5, CHANGE_BAUDRATE back.
constexpr std::size_t FIRST_READ_REG = 2, CHANGE_UP = 11, ATTACH = 12, BEGIN = 14;

TEST(EspLostReply, EveryReplyLostAloneEndsInAVerifiedImage) {
  const WriteRun clean = writeWithLostReplies("");
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  const std::string imageMd5 = md5Hex(smallImage());
  ASSERT_EQ(clean.md5, imageMd5);
  const std::size_t count = clean.commands;
  ASSERT_EQ(count, BEGIN + 6 + 2) << "the commands are not those described above\n" << clean.out;

  std::vector<std::string> drops;
  for (std::size_t n = 1; n <= count; ++n) drops.push_back(std::to_string(n));
  const std::vector<WriteRun> runs = writeAll(drops);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const WriteRun& r = runs[i];
    SCOPED_TRACE("reply to command " + drops[i] + " of " + std::to_string(count) + " lost");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Hash of data verified."), std::string::npos) << r.out;
    EXPECT_EQ(r.md5, imageMd5);
    EXPECT_EQ(r.baud, 115200) << "the chip is left at its first rate";
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
  }
  // The lost data reply starts the image over; nothing else does.
  EXPECT_NE(runs[BEGIN].out.find("FLASH_DEFL_DATA; writing the image at 0x00010000 again"),
            std::string::npos)
      << runs[BEGIN].out;
  EXPECT_EQ(runs[BEGIN - 1].out.find("again from its start"), std::string::npos);
  // The chip did not follow the lost rate change: found at the old rate and
  // asked again.
  EXPECT_NE(runs[CHANGE_UP - 1].out.find("Still at 115200 baud; changing again"), std::string::npos)
      << runs[CHANGE_UP - 1].out;
}

TEST(EspLostReply, TwoRepliesLostInARowEndTheRun) {
  const std::size_t md5 = BEGIN + 6 + 1;
  struct Case {
    std::size_t first;  // and the command after it
    const char* error;  // what standard error says
  };
  const Case cases[] = {
      {FIRST_READ_REG,
       "Timed out waiting for the reply to READ_REG (the reply before it was lost "
       "too)"},
      {ATTACH, "Timed out waiting for the reply to SPI_ATTACH (the reply before it was lost too)"},
      {BEGIN + 2,
       "Timed out waiting for the reply to FLASH_DEFL_BEGIN (the reply before it was "
       "lost too)"},
      {md5,
       "Timed out waiting for the reply to SPI_FLASH_MD5 (the reply before it was lost "
       "too)"},
  };
  std::vector<std::string> drops;
  for (const Case& c : cases) {
    drops.push_back(std::to_string(c.first) + "," + std::to_string(c.first + 1));
  }
  const std::vector<WriteRun> runs = writeAll(drops);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const WriteRun& r = runs[i];
    SCOPED_TRACE("replies to commands " + drops[i] + " lost");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, std::string("zalt-esp: ") + cases[i].error + "\n");
    EXPECT_EQ(r.out.find("Hash of data verified."), std::string::npos) << r.out;
    EXPECT_EQ(r.baud, 115200) << "the chip is switched back all the same";
  }
}

}  // namespace
}  // namespace espflash
