// fw_write end to end on a pseudo-terminal, against a scripted bootloader.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "miniloader/firmware_writer.h"
#include "miniloader/testing/scripted_bootloader.h"
#include "miniloader/testing/test_support.h"
#include "miniloader/serial_stream.h"

namespace miniloader {
namespace {

using testing::ImageFile;
using testing::patternImage;
using testing::ScriptedBootloader;
using testing::ScriptedReply;
using trov::Bytes;

constexpr int BAUD = 115200;

// Sends all console output to the given stream so each test can match it exactly.
WriterSettings quiet(std::ostream& console) {
  WriterSettings s;
  s.console = &console;
  s.eraseTimeout = 1.0;  // the scripted bootloader answers at once
  s.replyTimeout = 1.0;  // its thread may be descheduled on a busy machine
  return s;
}

// A 100-byte image goes out in chunks starting at offsets 0, 48 and 96. With the erase,
// write-restart, write-finalize and restart, that makes seven requests.
TEST(FwWrite, UploadsAndRestarts) {
  ScriptedBootloader device;
  const Bytes image = patternImage(100);
  ImageFile file("fw_write_ok.bin", image);
  std::ostringstream console;
  ASSERT_TRUE(fw_write(device.path(), BAUD, file.path(), true, quiet(console)));

  // Each progress line shows a chunk's start offset as a share of the image, so 48 of 100 prints
  // 48.0. The timing figures are matched only by their shape.
  EXPECT_TRUE(std::regex_match(
      console.str(), std::regex("\nErasing started\nErase completed in [0-9]+\\.[0-9]{3}\n"
                                "\rCompleted: 0\\.0%\rCompleted: 48\\.0%\rCompleted: 96\\.0%"
                                "\nWritten in [0-9]+\\.[0-9]{3}, rate [0-9]+\\.[0-9]{3}\n")))
      << console.str();
  // The bootloader runs on its own thread, so the test waits until all seven requests are recorded
  // before reading them.
  ASSERT_TRUE(device.waitForRequests(7));
  const auto requests = device.requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_TRUE(testing::isErase(requests[0]));
  // The first two data bytes of the erase precede the guard.
  EXPECT_EQ(Bytes(requests[0].data.begin() + 2, requests[0].data.end()),
            Bytes(ERASE_GUARD.begin(), ERASE_GUARD.end()));
  // A write at offset 0 with no chunk data is the write-restart.
  EXPECT_EQ(requests[1], (Message{0, 1, COMMAND_WRITE, {0, 0, 0, 0, 0}}));
  // The write-finalize carries the image length, 100, in little-endian order after the leading
  // zero.
  EXPECT_EQ(requests[5], (Message{0, 1, COMMAND_WRITE, {0, 100, 0, 0, 0}}));
  EXPECT_TRUE(testing::isRestart(requests[6]));
  EXPECT_EQ(device.image(), image);
}

// A 10-byte image fits in one chunk, so the requests are write-restart, chunk, finalize and
// restart, with no erase first.
TEST(FwWrite, WithoutPreEraseSkipsTheErase) {
  ScriptedBootloader device;
  ImageFile file("fw_write_no_erase.bin", patternImage(10));
  std::ostringstream console;
  ASSERT_TRUE(fw_write(device.path(), BAUD, file.path(), false, quiet(console)));
  ASSERT_TRUE(device.waitForRequests(4));
  const auto requests = device.requests();
  EXPECT_FALSE(testing::isErase(requests.front()));
  EXPECT_EQ(console.str().find("Erase"), std::string::npos);
}

TEST(FwWrite, UnreadableImageLeavesTheBoardUntouched) {
  ScriptedBootloader device;
  std::ostringstream console;
  const std::string missing = ::testing::TempDir() + "/fw_write_missing.bin";
  // The image is read before the port is touched, so the failure is thrown and not returned.
  EXPECT_THROW(fw_write(device.path(), BAUD, missing, true, quiet(console)), ImageError);
  // Gives the bootloader thread time to record any stray bytes before the test checks for them.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(device.received().empty()) << "no erase may reach the board";
  EXPECT_EQ(console.str(), "");
}

// An open failure makes fw_write return false. Only the start of the message is checked, since the
// exception text that follows it varies.
TEST(FwWrite, PortThatCannotBeOpened) {
  ImageFile file("fw_write_noport.bin", patternImage(10));
  std::ostringstream console;
  const std::string port = ::testing::TempDir() + "/no_such_tty";
  EXPECT_FALSE(fw_write(port, BAUD, file.path(), true, quiet(console)));
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(console.str().rfind("Could not open serial port " + port + "\nCaught exception: ", 0),
            0u)
      << console.str();
}

// The requests are counted from 0 (erase, write-restart, then chunks), so the chunk at 48 is
// request 3. A reply of {1} or {4} is a refusal with that status, and {std::nullopt} sends no
// answer; the "1.0 s" in the message comes from quiet().
TEST(FwWrite, FailedStepsSendNoRestart) {
  struct Case {
    const char* name;
    std::size_t failingRequest;  // 0 erase, 1 write-restart, 2.. chunks
    ScriptedReply reply;         // its reply
    std::string tail;            // end of the console output
    bool erased;                 // the board is left erased
  };
  const std::vector<Case> cases = {
      {"erase refused",
       0,
       {1},
       "\nErasing started\nErase failed\nThe bootloader refused the erase (status 1)\n",
       false},
      {"erase unanswered",
       0,
       {std::nullopt},
       "\nErasing started\nErase failed\nThe bootloader did not answer the erase within 1.0 s\n",
       false},
      {"write-restart refused",
       1,
       {1},
       "Write restart failed\nThe bootloader refused the write restart (status 1)\n",
       true},
      {"chunk at 48 refused",
       3,
       {4},
       "\rCompleted: 0.0%Write failed at 48\nThe bootloader refused the chunk at 48 (status 4)\n",
       true},
  };
  for (const auto& c : cases) {
    ScriptedBootloader device([&](const Message&, std::size_t index) {
      // Every request other than the failing one gets the default ScriptedReply.
      return index == c.failingRequest ? c.reply : ScriptedReply{};
    });
    ImageFile file("fw_write_fail.bin", patternImage(100));
    std::ostringstream console;
    // Starting from the opposite of the expected value proves that fw_write actually sets the
    // flag.
    bool erased = !c.erased;
    EXPECT_FALSE(fw_write(device.path(), BAUD, file.path(), true, quiet(console), &erased))
        << c.name;
    EXPECT_EQ(erased, c.erased) << c.name;
    const std::string out = console.str();
    ASSERT_GE(out.size(), c.tail.size()) << c.name;
    EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail) << c.name;
    // Lets any request sent after the failure reach the device before they are counted. Exactly
    // failingRequest + 1 requests means nothing followed the failing one.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto requests = device.requests();
    EXPECT_EQ(requests.size(), c.failingRequest + 1) << c.name;
    for (const auto& r : requests) EXPECT_FALSE(testing::isRestart(r)) << c.name;
  }
}

TEST(FwWrite, StaleBytesAreDrainedBeforeTheErase) {
  // A stale "success" sits in the port before the upload starts; the erase
  // itself is refused. Taken as the erase's reply, it would make the upload
  // go on over a flash that was never erased.
  ScriptedBootloader device([](const Message& m, std::size_t) {
    return testing::isErase(m) ? ScriptedReply{1} : ScriptedReply{};
  });
  // A good reply frame with status 0 is put on the master side, so it waits in the port before
  // fw_write opens it.
  device.pty().writeMaster(Parser::create(0, 1, 0));
  ImageFile file("fw_write_stale.bin", patternImage(10));
  std::ostringstream console;
  EXPECT_FALSE(fw_write(device.path(), BAUD, file.path(), true, quiet(console)));
  EXPECT_NE(console.str().find("Erase failed"), std::string::npos);
}

TEST(FwWrite, DeviceVanishingMidUploadIsAPortError) {
  // The callback answers the erase and write-restart, then hangs up on the first chunk without
  // replying. fw_write must throw trov::SerialError rather than return false.
  ScriptedBootloader device([&device](const Message&, std::size_t index) {
    if (index < 2) return ScriptedReply{};
    device.pty().hangUp();
    return ScriptedReply{std::nullopt};
  });
  ImageFile file("fw_write_unplug.bin", patternImage(200));
  std::ostringstream console;
  bool erased = false;
  EXPECT_THROW(fw_write(device.path(), BAUD, file.path(), true, quiet(console), &erased),
               trov::SerialError);
  EXPECT_NE(console.str().find("Serial port error\n"), std::string::npos) << console.str();
  EXPECT_TRUE(erased) << "the error came after the erase";
}

TEST(FwWrite, StopFlagEndsTheWaitInProgress) {
  // The erase takes long; the flag is set meanwhile, from another thread.
  ScriptedBootloader device([](const Message& m, std::size_t) {
    // The erase reply is delayed by 1.0, and the erase timeout is raised to 30, so only the stop
    // flag can end the wait early.
    return testing::isErase(m) ? ScriptedReply{STATUS_OK, 1.0} : ScriptedReply{};
  });
  ImageFile file("fw_write_stop.bin", patternImage(100));
  std::ostringstream console;
  std::atomic<bool> stop{false};
  WriterSettings settings = quiet(console);
  settings.eraseTimeout = 30.0;
  settings.interrupt = &stop;
  std::thread stopper([&] {
    // The flag is set only once the erase has been recorded, so the interruption lands inside the
    // erase wait.
    device.waitForRequests(1);
    stop = true;
  });
  bool erased = false;
  EXPECT_THROW(fw_write(device.path(), BAUD, file.path(), true, settings, &erased), Interrupted);
  stopper.join();
  EXPECT_TRUE(erased) << "the bootloader may be erasing";
  EXPECT_EQ(device.requests().size(), 1u) << "nothing after the erase";
}

}  // namespace
}  // namespace miniloader
