// The zalt-esp program against the zalt-board program: what a user running a
// vector by hand sees (exit status, console, the board's state file).
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "espflash/testing/test_support.h"
#include "sim/testing/board_process.h"

namespace espflash {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

using ProgramRun = sim::testing::BoardProcess::Outcome;

// Runs zalt-esp to its end (killed after `timeout`); with `signal`, sends
// it that signal once its output shows `when`.
ProgramRun runZaltEsp(const Args& args, std::chrono::seconds timeout = std::chrono::seconds(10),
                      int signal = 0, const std::string& when = "") {
  bool sent = false;
  return sim::testing::BoardProcess::runProgram(
      std::string(ZALT_BIN_DIR) + "/espflash/zalt-esp", args, timeout,
      [&](const std::string& out, pid_t pid) {
        if (signal != 0 && !sent && out.find(when) != std::string::npos) {
          ::kill(pid, signal);
          sent = true;
        }
      });
}

using testing::md5Hex;
using testing::ScratchDir;

// The esp32 regions of a state file: offset -> (length, md5).
std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> espRegions(
    const std::string& stateFile) {
  rapidjson::Document doc;
  doc.Parse(sim::testing::readText(stateFile).c_str());
  std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> regions;
  if (doc.HasParseError() || !doc.HasMember("esp32")) return regions;
  for (const auto& r : doc["esp32"]["regions"].GetArray()) {
    regions[r["offset"].GetUint()] = {r["length"].GetUint(), r["md5"].GetString()};
  }
  return regions;
}

TEST(ZaltEsp, WritesTheStandardImagesIntoTheBoard) {
  struct Case {
    bool eraseAll;
  };
  for (const Case& c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.eraseAll ? "with --erase-all" : "without");
    ScratchDir dir;
    std::mt19937 rng(11);
    Bytes boot(28672), table(3072, 0xFF), app(150001);
    for (auto& b : boot) b = static_cast<std::uint8_t>(rng() % 16);
    for (std::size_t i = 0; i < 64; ++i) table[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < app.size(); ++i)
      app[i] = static_cast<std::uint8_t>(i % 5 ? i / 256 : rng());
    const std::string state = dir / "board.json";
    sim::testing::BoardProcess board({"--esp-only", "--state", state});
    Args args{"--after",
              "no_reset",
              "--connect-attempts",
              "1",
              "-b",
              "921600",
              "-p",
              board.port(),
              "write_flash",
              "0x1000",
              dir.save("bootloader.bin", boot),
              "0x8000",
              dir.save("partition-table.bin", table),
              "0x10000",
              dir.save("app.bin", app)};
    if (c.eraseAll) args.push_back("--erase-all");
    const ProgramRun run = runZaltEsp(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(
        run.out.find("Leaving...\nChanging baud rate back to 115200\nStaying in bootloader.\n"),
        std::string::npos)
        << run.out;
    board.stop();

    Bytes paddedApp = app;
    while (paddedApp.size() % 4) paddedApp.push_back(0xFF);
    auto regions = espRegions(state);
    ASSERT_EQ(regions.size(), 3u) << sim::testing::readText(state);
    EXPECT_EQ(regions[0x1000], std::make_pair(std::uint32_t(28672), md5Hex(boot)));
    EXPECT_EQ(regions[0x8000], std::make_pair(std::uint32_t(3072), md5Hex(table)));
    EXPECT_EQ(regions[0x10000], std::make_pair(std::uint32_t(150004), md5Hex(paddedApp)));
  }
}

// The ESP32 keeps a raised rate until it is reset, and behind the
// autopilot's bridge no reset line reaches it. The board garbles every byte
// at another rate than the chip's (--check-baud), so the next session at the
// usual 115200 shows where the last one left the chip.
const Args RATE_BOARD{"--esp-only", "--check-baud", "on", "--baud", "115200"};

Args readMacAt115200(const std::string& port) {
  return {"--connect-attempts", "1", "-p", port, "read_mac"};
}

// A write at 921600 of an image that does not compress: about 3 s of data
// at that rate on the paced board, time enough for a signal sent once the
// write has begun to arrive before it ends, even on a busy machine.
Args writeAt921600(const ScratchDir& dir, const std::string& port) {
  std::mt19937 rng(5);
  Bytes app(300000);
  for (auto& b : app) b = static_cast<std::uint8_t>(rng());
  return {"--after",     "no_reset", "--connect-attempts",    "1", "-b", "921600", "-p", port,
          "write_flash", "0x10000",  dir.save("app.bin", app)};
}

TEST(ZaltEsp, WriteAtARaisedRateLeavesTheChipAtItsFirstRate) {
  struct Case {
    const char* name;
    int signal;  // sent while the image is being written at 921600
    int status;
  };
  const Case cases[] = {{"write runs to its end", 0, 0},
                        {"Ctrl-C mid-write", SIGINT, 130},
                        {"SIGTERM mid-write", SIGTERM, 143}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    sim::testing::BoardProcess board(RATE_BOARD);
    const ProgramRun write = runZaltEsp(writeAt921600(dir, board.port()), std::chrono::seconds(60),
                                        c.signal, "Writing at 0x");
    EXPECT_EQ(write.status, c.status) << write.out << write.err;
    EXPECT_NE(write.out.find("Changed.\n"), std::string::npos) << write.out;
    EXPECT_NE(write.out.find("Changing baud rate back to 115200\n"), std::string::npos)
        << write.out;
    if (c.signal != 0) {
      EXPECT_EQ(write.err, "zalt-esp: Interrupted\n");
      EXPECT_EQ(write.out.find("Hash of data verified."), std::string::npos) << "stopped mid-write";
    }
    const ProgramRun mac = runZaltEsp(readMacAt115200(board.port()));
    EXPECT_EQ(mac.status, 0) << mac.out << mac.err;
    EXPECT_NE(mac.out.find("MAC: 24:0a:c4:12:34:56\n"), std::string::npos) << mac.out;
  }
}

TEST(ZaltEsp, ChipLeftAtARaisedRateIsFoundThereAndSwitchedBack) {
  ScratchDir dir;
  sim::testing::BoardProcess board(RATE_BOARD);
  // A run killed outright once it has raised the rate: nothing switches the
  // chip back.
  const ProgramRun killed = runZaltEsp(writeAt921600(dir, board.port()), std::chrono::seconds(60),
                                       SIGKILL, "Writing at 0x");
  ASSERT_EQ(killed.status, -1) << killed.out << killed.err;
  const ProgramRun lost = runZaltEsp(readMacAt115200(board.port()));
  ASSERT_EQ(lost.status, 1) << "the chip is at 921600 now\n" << lost.out << lost.err;

  // Asked for 921600, a session that hears nothing at 115200 tries there.
  const ProgramRun found = runZaltEsp({"--after", "no_reset", "--connect-attempts", "1", "-b",
                                       "921600", "-p", board.port(), "read_mac"});
  EXPECT_EQ(found.status, 0) << found.out << found.err;
  const std::string& o = found.out;
  const auto at = [&](const std::string& text) { return o.find(text); };
  ASSERT_NE(at("No answer at 115200 baud; trying 921600 baud\n"), std::string::npos) << o;
  EXPECT_LT(at("No answer at 115200 baud"), at("Detecting chip type... ESP32"));
  EXPECT_EQ(at("Changing baud rate to 921600"), std::string::npos) << "already there";
  EXPECT_NE(at("Changing baud rate back to 115200\nStaying in bootloader.\n"), std::string::npos)
      << o;

  const ProgramRun mac = runZaltEsp(readMacAt115200(board.port()));
  EXPECT_EQ(mac.status, 0) << mac.out << mac.err;
}

TEST(ZaltEsp, ExitStatusAndMessages) {
  ScratchDir dir;
  const std::string image = dir.save("app.bin", Bytes(100, 0x11));
  // A board without a chip on its port: the autopilot ignores the loader's SYNCs.
  sim::testing::BoardProcess autopilot(std::vector<std::string>{});
  struct Case {
    const char* name;
    Args args;
    int status;
    std::string err;  // start of standard error
  };
  const Case cases[] = {
      {"no command", {"-p", "/dev/null"}, 2, "no command given"},
      {"odd pairs", {"write_flash", "0x1000"}, 2, "write_flash needs offset/path pairs"},
      {"missing image",
       {"-p", autopilot.port(), "write_flash", "0x1000", dir / "none.bin"},
       1,
       "Could not open " + dir / "none.bin" + ": no such file"},
      {"unaligned erase",
       {"erase_region", "0x9000", "0x100"},
       1,
       "Size of data to erase must be a multiple of 4096"},
      {"no chip on the port",
       {"--connect-attempts", "1", "-p", autopilot.port(), "write_flash", "0x10000", image},
       1,
       "Failed to connect to Espressif device: No serial data received."},
  };
  for (const Case& c : cases) {
    const ProgramRun run = runZaltEsp(c.args);
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
    EXPECT_EQ(run.err.rfind("zalt-esp: " + c.err, 0), 0u) << c.name << ": " << run.err;
  }
}

TEST(ZaltEsp, ReadMacFindsTheChipAmongTheBoards) {
  ScratchDir dir;
  // "esp-a" sorts first, so "esp-b" (no chip) is tried first.
  sim::testing::BoardProcess chip({"--esp-only", "--link", dir / "esp-a"});
  sim::testing::BoardProcess noChip({"--link", dir / "esp-b"});
  const ProgramRun run =
      runZaltEsp({"--extra-ports", dir / "esp-*", "--connect-attempts", "1", "read_mac"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string& o = run.out;
  const auto at = [&](const std::string& text) { return o.find(text); };
  ASSERT_NE(at("Serial port " + dir / "esp-b\n"), std::string::npos) << o;
  EXPECT_LT(at("Serial port " + dir / "esp-b\n"), at(dir / "esp-b failed to connect: "));
  EXPECT_LT(at(dir / "esp-b failed to connect: "), at("Serial port " + dir / "esp-a\n"));
  const std::string mac = "MAC: 24:0a:c4:12:34:56\n";
  ASSERT_NE(at(mac), std::string::npos) << o;
  EXPECT_NE(o.find(mac, at(mac) + 1), std::string::npos) << "MAC printed once:\n" << o;
  EXPECT_EQ(o.substr(o.size() - 30), "Hard resetting via RTS pin...\n");
}

}  // namespace
}  // namespace espflash
