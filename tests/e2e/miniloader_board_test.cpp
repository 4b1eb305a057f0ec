// The firmware writer and the standalone flasher end to end against the
// virtual board (zalt-board) on its pseudo-terminal.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/testing/board_process.h"
#include "miniloader/firmware_writer.h"
#include "miniloader/flasher.h"
#include "miniloader/serial_stream.h"
#include "miniloader/testing/test_support.h"

namespace miniloader {
namespace {

using sim::testing::BoardProcess;
using testing::FlasherRun;
using testing::ImageFile;
using testing::patternImage;
using testing::readFile;
using trov::Bytes;

constexpr int BAUD = 115200;
constexpr double BOOT_TIME = 0.05;
// The flasher's pauses in these tests: two of them lie between the restart
// frame and the first bootloader request, together longer than BOOT_TIME.
constexpr double PAUSE = 0.04;

std::string uniqueName(const std::string& suffix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("miniloader_") + info->test_suite_name() + "_" + info->name() + "_" +
         std::to_string(::getpid()) + suffix;
}

// A virtual board with short boot and erase times, its state file written
// when it stops.
class Board {
 public:
  explicit Board(std::vector<std::string> extra = {})
      : state_(::testing::TempDir() + "/" + uniqueName(".json")), process_(options(extra)) {}
  ~Board() {
    process_.stop();
    for (const auto& suffix : {"", ".ap.bin", ".tmp"}) std::remove((state_ + suffix).c_str());
  }

  const std::string& port() const { return process_.port(); }

  // Sends the restart-into-bootloader frame and waits until the bootloader
  // listens.
  void enterBootloader(double extraWait = 0) {
    std::ostringstream sink;
    SerialStream stream(port(), BAUD, sink);
    stream.write(bootloaderRestartFrame());
    std::this_thread::sleep_for(std::chrono::duration<double>(BOOT_TIME + 0.1 + extraWait));
  }

  // Stops the board and returns its state document.
  rapidjson::Document finish() {
    process_.stop();
    const Bytes text = readFile(state_);
    rapidjson::Document doc;
    doc.Parse(reinterpret_cast<const char*>(text.data()), text.size());
    EXPECT_FALSE(doc.HasParseError()) << "state file " << state_;
    return doc;
  }
  // The autopilot image in flash (valid after finish()).
  Bytes flashedImage() const { return readFile(state_ + ".ap.bin"); }

 private:
  std::vector<std::string> options(const std::vector<std::string>& extra) const {
    std::vector<std::string> o{"--state",      state_, "--boot-time", std::to_string(BOOT_TIME),
                               "--erase-time", "0.05"};
    o.insert(o.end(), extra.begin(), extra.end());
    return o;
  }

  std::string state_;
  BoardProcess process_;
};

std::int64_t bootloaderCount(const rapidjson::Document& state, const char* key) {
  if (!state.IsObject() || !state.HasMember("bootloader")) return -1;
  return state["bootloader"][key].GetInt64();
}

std::string lastMode(const rapidjson::Document& state) {
  return state.IsObject() && state.HasMember("mode") ? state["mode"].GetString() : "";
}

WriterSettings toConsole(std::ostream& console) {
  WriterSettings s;
  s.console = &console;
  s.eraseTimeout = 2.0;  // the board erases in 0.05 s
  // On a busy test machine the board process can be descheduled for longer
  // than the 0.1 s a reply normally gets; tests not about that wait allow
  // more.
  s.replyTimeout = 1.0;
  return s;
}

const std::string NUMBER = "[0-9]+\\.[0-9]{3}";

// The console output of a successful upload of `size` bytes: the erase
// lines, one progress line per chunk with its share, and the result line.
void expectUploadOutput(const std::string& out, std::size_t size) {
  const std::string head = "\nErasing started\nErase completed in ";
  ASSERT_EQ(out.substr(0, head.size()), head) << out.substr(0, 200);
  std::size_t at = out.find('\n', head.size());
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(std::regex_match(out.substr(head.size(), at - head.size()), std::regex(NUMBER)));
  ++at;
  for (std::size_t p = 0; p < size; p += 48) {
    char line[40];
    std::snprintf(line, sizeof line, "\rCompleted: %.1f%%",
                  static_cast<double>(p) / static_cast<double>(size) * 100.0);
    ASSERT_EQ(out.compare(at, std::strlen(line), line), 0) << "chunk at " << p;
    at += std::strlen(line);
  }
  EXPECT_TRUE(std::regex_match(out.substr(at),
                               std::regex("\nWritten in " + NUMBER + ", rate " + NUMBER + "\n")))
      << out.substr(at);
}

TEST(BoardFirmwareUpload, ImagesLandByteExact) {
  for (std::size_t size : {std::size_t{100}, std::size_t{1} << 20}) {
    Board board;
    board.enterBootloader();
    const Bytes image = patternImage(size, 3);
    ImageFile file(uniqueName(".bin"), image);
    std::ostringstream console;
    ASSERT_TRUE(fw_write(board.port(), BAUD, file.path(), true, toConsole(console)))
        << size << ": " << console.str().substr(0, 300);
    expectUploadOutput(console.str(), size);
    const auto state = board.finish();
    EXPECT_EQ(bootloaderCount(state, "erases"), 1) << size;
    EXPECT_EQ(bootloaderCount(state, "chunks"), static_cast<std::int64_t>((size + 47) / 48));
    EXPECT_EQ(board.flashedImage(), image) << size;
  }
}

TEST(BoardFirmwareUpload, HundredBytesShowThreeProgressLines) {
  Board board;
  board.enterBootloader();
  ImageFile file(uniqueName(".bin"), patternImage(100));
  std::ostringstream console;
  ASSERT_TRUE(fw_write(board.port(), BAUD, file.path(), true, toConsole(console)));
  const std::string out = console.str();
  const std::string progress =
      "\n\rCompleted: 0.0%\rCompleted: 48.0%\rCompleted: 96.0%\nWritten in ";
  EXPECT_NE(out.find(progress), std::string::npos) << out;
}

TEST(BoardFirmwareUpload, RestartBootsTheNewFirmware) {
  Board board;
  board.enterBootloader();
  ImageFile file(uniqueName(".bin"), patternImage(480));
  std::ostringstream console;
  ASSERT_TRUE(fw_write(board.port(), BAUD, file.path(), true, toConsole(console)));
  std::this_thread::sleep_for(std::chrono::duration<double>(BOOT_TIME + 0.1));
  EXPECT_EQ(lastMode(board.finish()), "autopilot");
}

TEST(BoardFirmwareUpload, FailuresLeaveTheBoardInItsBootloader) {
  struct Case {
    const char* name;
    std::vector<std::string> boardOptions;
    bool preErase;
    std::array<std::uint8_t, 4> guard;
    double latency;
    std::string tail;  // the end of the console output
    std::int64_t erases;
  };
  const std::vector<Case> cases = {
      // Writing onto flash that was not erased: the board refuses the first
      // chunk with status 1.
      {"chunk refused",
       {},
       false,
       ERASE_GUARD,
       0,
       "\nErasing started"
       "Write failed at 0\nThe bootloader refused the chunk at 0 (status 1)\n",
       0},
      // Every reply 0.15 s late: the erase waits long enough, the
      // write-restart's 0.1 s wait does not, in each of the three attempts.
      {"late reply",
       {"--latency", "0.15"},
       true,
       ERASE_GUARD,
       0.15,
       "Write restart failed\nThe bootloader did not answer the write restart within 0.1 s\n",
       3},
      {"wrong erase guard",
       {},
       true,
       {0x00, 0x11, 0x22, 0x33},
       0,
       "Erase failed\nThe bootloader refused the erase (status 1)\n",
       0},
  };
  for (const auto& c : cases) {
    Board board(c.boardOptions);
    board.enterBootloader(c.latency);
    ImageFile file(uniqueName(".bin"), patternImage(100));
    std::ostringstream console;
    WriterSettings settings = toConsole(console);
    settings.eraseGuard = c.guard;
    settings.replyTimeout = REPLY_TIMEOUT;
    EXPECT_FALSE(fw_write(board.port(), BAUD, file.path(), c.preErase, settings)) << c.name;
    const std::string out = console.str();
    ASSERT_GE(out.size(), c.tail.size()) << c.name;
    EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail) << c.name << ": " << out;
    std::this_thread::sleep_for(std::chrono::duration<double>(BOOT_TIME + 0.05));
    const auto state = board.finish();
    EXPECT_EQ(lastMode(state), "bootloader") << c.name << ": no restart after a failure";
    EXPECT_EQ(bootloaderCount(state, "erases"), c.erases) << c.name;
  }
}

TEST(BoardFirmwareUpload, UnreadableOrEmptyImageDoesNotErase) {
  struct Case {
    const char* name;
    std::optional<Bytes> content;  // nullopt: no such file
  };
  const std::vector<Case> cases = {{"missing", std::nullopt}, {"empty", Bytes{}}};
  for (const auto& c : cases) {
    Board board;
    board.enterBootloader();
    const std::string path = ::testing::TempDir() + "/" + uniqueName(".img");
    std::optional<ImageFile> file;
    if (c.content) file.emplace(uniqueName(".img"), *c.content);
    std::ostringstream console;
    EXPECT_THROW(fw_write(board.port(), BAUD, path, true, toConsole(console)), ImageError)
        << c.name;
    EXPECT_EQ(console.str(), "") << c.name;
    const auto state = board.finish();
    EXPECT_EQ(bootloaderCount(state, "erases"), 0) << c.name;
    EXPECT_EQ(bootloaderCount(state, "requests"), 0) << c.name;
    EXPECT_EQ(board.flashedImage().size(), 16384u)
        << c.name << ": the board's own firmware is still there";
  }
}

TEST(BoardStandaloneFlasher, TwoFiles) {
  // After the first image's restart the board boots that image and no longer
  // hears the bootloader protocol: the second erase gets no answer.
  Board board({"--boot-time", "0"});
  const Bytes first = patternImage(200, 1), second = patternImage(150, 2);
  ImageFile a(uniqueName("_a.bin"), first), b(uniqueName("_b.bin"), second);
  FlasherRun run(PAUSE);
  EXPECT_EQ(run({board.port(), BAUD, std::nullopt, {a.path(), b.path()}}), 1) << run.out.str();
  const std::string out = run.out.str();
  EXPECT_EQ(out.rfind("Reset to bootloader\n\nErasing started\nErase completed in ", 0), 0u) << out;
  EXPECT_EQ(run.prompts, std::vector<std::string>{"Press enter to exit..."});
  board.finish();
  EXPECT_EQ(board.flashedImage(), first);
}

TEST(BoardStandaloneFlasher, ALostReplyCostsOneMoreAttempt) {
  // The reply to the first chunk never comes.
  Board board({"--lose-reply", "2"});
  const Bytes image = patternImage(300, 6);
  ImageFile file(uniqueName(".bin"), image);
  FlasherRun run(PAUSE);
  EXPECT_EQ(run({board.port(), BAUD, std::nullopt, {file.path()}}), 0) << run.out.str();
  const std::string out = run.out.str();
  EXPECT_NE(out.find("Write failed at 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Upload attempt 2 of 3\nErasing started\nErase completed in "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Upload attempt 3"), std::string::npos) << out;
  const auto state = board.finish();
  EXPECT_EQ(state["bootloader"]["lost_replies"].GetUint(), 1u);
  EXPECT_EQ(state["bootloader"]["erases"].GetUint(), 2u);
  EXPECT_EQ(board.flashedImage(), image);
}

TEST(BoardStandaloneFlasher, EmptyImageIsRefusedBeforeTheBoardIsTouched) {
  Board board;
  ImageFile good(uniqueName("_good.bin"), patternImage(200, 1));
  ImageFile empty(uniqueName("_empty.bin"), Bytes{});
  const auto [status, out] = testing::runFlasherProgram("--serial " + board.port() + " " +
                                                        good.path() + " " + empty.path());
  EXPECT_EQ(status, 1) << out;
  EXPECT_EQ(out, "zalt-miniloader: Image file " + empty.path() + " is empty\n");
  const auto state = board.finish();
  EXPECT_FALSE(state.HasMember("bootloader")) << "never restarted into its bootloader";
  EXPECT_EQ(board.flashedImage().size(), 16384u) << "the board's own firmware is still there";
}

TEST(BoardStandaloneFlasher, SecondPortName) {
  // The bootloader comes back under another name: here a symbolic link to
  // the board's pseudo-terminal.
  const std::string link = ::testing::TempDir() + "/" + uniqueName(".tty");
  Board board({"--link", link});
  const Bytes image = patternImage(300, 5);
  ImageFile file(uniqueName(".bin"), image);
  FlasherRun run(PAUSE);
  EXPECT_EQ(run({board.port(), BAUD, link, {file.path()}}), 0) << run.out.str();
  EXPECT_EQ(run.out.str().rfind("Reset to bootloader\n\rWaiting for port to be ready...\n"
                                "Erasing started\nErase completed in ",
                                0),
            0u)
      << run.out.str();
  board.finish();
  EXPECT_EQ(board.flashedImage(), image);
}

TEST(BoardStandaloneFlasher, ProgramWithDefaultPauses) {
  Board board;
  const Bytes image = patternImage(1000, 7);
  ImageFile file(uniqueName(".bin"), image);
  const auto [status, out] = testing::runFlasherProgram(
      "--serial " + board.port() + " --baudrate=" + std::to_string(BAUD) + " " + file.path());
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\nWritten in "), std::string::npos) << out;
  board.finish();
  EXPECT_EQ(board.flashedImage(), image);
}

}  // namespace
}  // namespace miniloader
