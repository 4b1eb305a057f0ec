// The reply waits, the five requests and the image writer, on an in-memory
// bootloader with a simulated clock (so the 15 s erase wait costs nothing).
#include "miniloader/firmware_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "miniloader/testing/fake_bootloader.h"
#include "miniloader/testing/test_support.h"

namespace miniloader {
namespace {

using testing::FakeBootloader;
using testing::ImageFile;
using testing::patternImage;
using testing::ScriptedReply;
using trov::Bytes;

Bytes withBadCrc(Bytes frame) {
  frame.back() ^= 0x01;
  return frame;
}

// A frame with a good CRC whose body (length byte 1) is too short to hold a
// status byte.
Bytes frameWithoutStatus() {
  Bytes frame{0x7E, 0x01, 0x00, 0x01};
  frame.push_back(crc8(frame.data() + 2, 2));
  return frame;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Replies to request number `which` as `reply`, to all others with status 0.
testing::Script failAt(std::size_t which, ScriptedReply reply) {
  return
      [=](const Message&, std::size_t index) { return index == which ? reply : ScriptedReply{}; };
}

TEST(BootloaderReplyWait, RequestSucceedsOnlyWhenTheReplyArrivesInTime) {
  enum Outcome { OK, REFUSED, TIMED_OUT };
  struct Case {
    const char* name;
    bool erase;  // the 15 s erase wait, else a 0.1 s write wait
    ScriptedReply reply;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"write, immediate", false, {0, 0.0}, OK},
      {"write, at 0.09 s", false, {0, 0.09}, OK},
      {"write, after its 0.1 s wait", false, {0, 0.12}, TIMED_OUT},
      {"write, silent", false, {std::nullopt}, TIMED_OUT},
      {"write, status 1", false, {1}, REFUSED},
      {"write, status 0xFF", false, {0xFF}, REFUSED},
      {"write, bad CRC", false, {0, 0, withBadCrc(Parser::create(0, 1, 0))}, TIMED_OUT},
      {"write, noise then reply",
       false,
       {0, 0, concat({{0x00, 0xFF, 0x74, 0x72}, Parser::create(0, 1, 0)})},
       OK},
      {"write, reply from another number and address", false, {0, 0, Parser::create(9, 9, 0)}, OK},
      {"write, frame without a status byte", false, {0, 0, frameWithoutStatus()}, TIMED_OUT},
      {"erase, after 14 s", true, {0, 14.0}, OK},
      {"erase, at 14.99 s", true, {0, 14.99}, OK},
      {"erase, after 15.05 s", true, {0, 15.05}, TIMED_OUT},
      {"erase, silent", true, {std::nullopt}, TIMED_OUT},
  };
  for (const auto& c : cases) {
    FakeBootloader device([&](const Message&, std::size_t) { return c.reply; });
    std::ostringstream console;
    auto settings = device.settings(console);
    Parser parser;
    const bool ok = c.erase ? erase(device, parser, settings)
                            : writeChunk(device, parser, 0, Bytes{1, 2, 3}, settings);
    EXPECT_EQ(ok, c.outcome == OK) << c.name;
    if (c.outcome == TIMED_OUT) {
      // A wait that gets no usable reply ends at its deadline (plus at most
      // one read), never much later.
      const double limit = c.erase ? 15.0 : 0.1;
      EXPECT_GE(device.now, limit - 1e-9) << c.name;
      EXPECT_LE(device.now, limit + 0.0201) << c.name;
    } else {
      EXPECT_NEAR(device.now, c.reply.delay, 1e-9) << c.name << ": returns with the reply";
    }
  }
}

TEST(BootloaderReplyWait, EraseReportsItsDurationOrWhyItFailed) {
  struct Case {
    ScriptedReply reply;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{0, 14.0}, "\nErase completed in 14.000\n"},
      {{0, 0.25}, "\nErase completed in 0.250\n"},
      {{3, 0.5}, "\nErase failed\nThe bootloader refused the erase (status 3)\n"},
      {{std::nullopt}, "\nErase failed\nThe bootloader did not answer the erase within 15.0 s\n"},
      {{0, 0, withBadCrc(Parser::create(0, 1, 0))},
       "\nErase failed\nNo valid reply to the erase within 15.0 s (6 bytes received)\n"},
  };
  for (const auto& c : cases) {
    FakeBootloader device([&](const Message&, std::size_t) { return c.reply; });
    std::ostringstream console;
    Parser parser;
    erase(device, parser, device.settings(console));
    EXPECT_EQ(console.str(), c.output);
    ASSERT_EQ(device.requests.size(), 1u);
    EXPECT_EQ(device.requests[0].data,
              (Bytes{0x00, 0x08, ERASE_GUARD[0], ERASE_GUARD[1], ERASE_GUARD[2], ERASE_GUARD[3]}));
  }
}

TEST(BootloaderReplyWait, EraseGuardIsASetting) {
  FakeBootloader device;
  std::ostringstream console;
  auto settings = device.settings(console);
  settings.eraseGuard = {1, 2, 3, 4};
  Parser parser;
  ASSERT_TRUE(erase(device, parser, settings));
  EXPECT_EQ(device.received, makeErase({1, 2, 3, 4}));
}

TEST(BootloaderReplyWait, PartialFrameIsDiscardedByTheNextWait) {
  // The first reply is cut short; left in the receiver it would take in the
  // next good reply as the rest of its body and fail it.
  FakeBootloader device(failAt(0, ScriptedReply{0, 0, {0x7E, 0x05, 0x00, 0x01}}));
  std::ostringstream console;
  auto settings = device.settings(console);
  Parser parser;
  EXPECT_FALSE(writeRestart(device, parser, settings));
  EXPECT_TRUE(writeChunk(device, parser, 0, Bytes{0xAA}, settings));
}

TEST(BootloaderReplyWait, LateReplyIsNotTakenByAnotherWait) {
  // Reply to request 0 comes at 0.15 s; the wait has given up by then. The
  // writer stops at the first failure, so nothing is sent after it.
  FakeBootloader device(failAt(1, ScriptedReply{0, 0.15}));
  std::ostringstream console;
  Parser parser;
  EXPECT_FALSE(writeImage(device, parser, patternImage(100), CHUNK_SIZE, device.settings(console)));
  EXPECT_EQ(device.requests.size(), 2u);
  EXPECT_EQ(console.str(),
            "Write failed at 0\nThe bootloader did not answer the chunk at 0 within 0.1 s\n");
}

TEST(BootloaderReplyWait, WaitForMessageReturnsTheFrame) {
  FakeBootloader device;
  device.sendAt(0.03, Parser::create(4, 5, 6, Bytes{7, 8}));
  Parser parser;
  auto frame = waitForMessage(device, parser, 0.1, device.clock());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, (Message{4, 5, 6, {7, 8}}));
  EXPECT_NEAR(device.now, 0.03, 1e-9);
}

// A reply wait past its deadline: what the port already holds is read, and
// a frame that is arriving may finish, but only while its bytes keep coming
// within the grace.
TEST(BootloaderReplyWait, ReadsWhatThePortHoldsAfterTheDeadline) {
  const Bytes reply = Parser::create(0, 1, STATUS_OK);
  const Bytes head(reply.begin(), reply.begin() + 3);
  const Bytes tail(reply.begin() + 3, reply.end());
  struct Case {
    const char* name;
    std::vector<std::pair<double, Bytes>> arrivals;  // (time, bytes)
    std::optional<std::pair<double, double>> stop;   // the process stopped (from, for)
    bool taken;
    double endsBy;  // the wait has ended by then
  };
  const std::vector<Case> cases = {
      {"reply in the buffer when the stopped process wakes",
       {{0.03, reply}},
       {{0.02, 0.3}},
       true,
       0.32},
      {"stopped before the first read", {{0.05, reply}}, {{0.0, 0.3}}, true, 0.30},
      {"frame arriving across the deadline", {{0.09, head}, {0.11, tail}}, {}, true, 0.11},
      {"rest of the frame later than the grace",
       {{0.09, head}, {0.15, tail}},
       {},
       false,
       0.09 + REPLY_GRACE + 0.0101},
      {"garbled reply in the buffer", {{0.03, withBadCrc(reply)}}, {{0.02, 0.3}}, false, 0.33},
  };
  for (const auto& c : cases) {
    FakeBootloader device;
    for (const auto& [at, bytes] : c.arrivals) device.sendAt(at, bytes);
    if (c.stop) device.stopAt(c.stop->first, c.stop->second);
    Parser parser;
    const auto frame = waitForMessage(device, parser, REPLY_TIMEOUT, device.clock());
    EXPECT_EQ(frame.has_value(), c.taken) << c.name;
    EXPECT_LE(device.now, c.endsBy + 1e-9) << c.name;
  }
}

// A board that answers without end cannot hold a wait past its deadline.
TEST(BootloaderReplyWait, EndlessNoiseAfterTheDeadlineEndsTheWait) {
  FakeBootloader device;
  device.sendAt(0.0, Bytes(3 * LATE_READ_LIMIT, 0x55));
  device.stopAt(0.0, 0.3);
  Parser parser;
  std::ostringstream console;
  EXPECT_FALSE(writeChunk(device, parser, 0, Bytes{1}, device.settings(console)));
}

TEST(FirmwareImageWriter, HundredByteImage) {
  FakeBootloader device;
  std::ostringstream console;
  Parser parser;
  const Bytes image = patternImage(100);
  ASSERT_TRUE(writeImage(device, parser, image, CHUNK_SIZE, device.settings(console)));
  // The replies are immediate, so the elapsed time is 0 and the rate is
  // computed over the 1 ms floor.
  EXPECT_EQ(console.str(),
            "\rCompleted: 0.0%\rCompleted: 48.0%\rCompleted: 96.0%"
            "\nWritten in 0.000, rate 100000.000\n");
  ASSERT_EQ(device.requests.size(), 5u);
  const std::vector<std::pair<std::uint32_t, std::size_t>> offsetsAndSizes = {
      {0, 0}, {0, 48}, {48, 48}, {96, 4}, {100, 0}};
  for (std::size_t i = 0; i < offsetsAndSizes.size(); ++i) {
    const Message& m = device.requests[i];
    EXPECT_EQ(m.number, 0);
    EXPECT_EQ(m.address, 1);
    EXPECT_EQ(m.command, COMMAND_WRITE);
    EXPECT_EQ(testing::writeOffset(m), offsetsAndSizes[i].first) << i;
    EXPECT_EQ(m.data.size() - 5, offsetsAndSizes[i].second) << i;
  }
  EXPECT_EQ(device.image, image);
}

TEST(FirmwareImageWriter, ElapsedTimeAndRate) {
  // Every reply 10 ms after its request: 1 + 2 chunks + 1 = 4 exchanges.
  FakeBootloader device([](const Message&, std::size_t) { return ScriptedReply{0, 0.01}; });
  std::ostringstream console;
  Parser parser;
  ASSERT_TRUE(writeImage(device, parser, patternImage(96), CHUNK_SIZE, device.settings(console)));
  EXPECT_EQ(console.str(),
            "\rCompleted: 0.0%\rCompleted: 50.0%\nWritten in 0.040, rate 2400.000\n");
}

TEST(FirmwareImageWriter, EmptyImage) {
  FakeBootloader device;
  std::ostringstream console;
  Parser parser;
  ASSERT_TRUE(writeImage(device, parser, Bytes{}, CHUNK_SIZE, device.settings(console)));
  EXPECT_EQ(console.str(), "\nWritten in 0.000, rate 0.000\n");
  EXPECT_EQ(device.received, concat({makeWrite(0), makeWrite(0)}));
}

TEST(FirmwareImageWriter, PercentagesRoundHalfToEven) {
  // 19200 bytes: the chunks at 48, 96 and 144 are exactly 0.25 %, 0.5 % and
  // 0.75 % in.
  FakeBootloader device;
  std::ostringstream console;
  Parser parser;
  ASSERT_TRUE(
      writeImage(device, parser, patternImage(19200), CHUNK_SIZE, device.settings(console)));
  const std::string head = "\rCompleted: 0.0%\rCompleted: 0.2%\rCompleted: 0.5%\rCompleted: 0.8%\r";
  EXPECT_EQ(console.str().substr(0, head.size()), head);
  EXPECT_NE(console.str().find("\rCompleted: 99.8%\nWritten in"), std::string::npos);
  EXPECT_EQ(console.str().find("100.0%"), std::string::npos);
}

// 512 KiB in 48-byte chunks: 10923 acknowledged chunks, 1001 different
// progress texts (0.0% to 100.0%: the last chunk starts 99.994% in). On a
// terminal only a new text is drawn.
TEST(FirmwareImageWriter, ProgressRedrawnOnlyWhenItsTextChanges) {
  const Bytes image = patternImage(512 * 1024);
  for (const bool onChange : {false, true}) {
    FakeBootloader device;
    std::ostringstream console;
    Parser parser;
    auto settings = device.settings(console);
    settings.redrawOnlyOnChange = onChange;
    ASSERT_TRUE(writeImage(device, parser, image, CHUNK_SIZE, settings));
    const std::string text = console.str();
    std::size_t lines = 0;
    for (auto at = text.find("\rCompleted: "); at != std::string::npos;
         at = text.find("\rCompleted: ", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, onChange ? 1001u : 10923u);
    EXPECT_EQ(text.rfind("\rCompleted: 0.0%\rCompleted: ", 0), 0u);
    EXPECT_NE(text.find("\rCompleted: 100.0%\nWritten in "), std::string::npos);
  }
}

TEST(FirmwareImageWriter, FailuresStopTheUpload) {
  struct Case {
    const char* name;
    std::size_t failingRequest;
    ScriptedReply reply;
    std::string output;
  };
  // Requests for a 100-byte image: 0 write-restart, 1..3 chunks at 0, 48,
  // 96, 4 write-finalize.
  const std::vector<Case> cases = {
      {"write-restart refused",
       0,
       {1},
       "Write restart failed\nThe bootloader refused the write restart (status 1)\n"},
      {"first chunk silent",
       1,
       {std::nullopt},
       "Write failed at 0\nThe bootloader did not answer the chunk at 0 within 0.1 s\n"},
      {"second chunk status 1",
       2,
       {1},
       "\rCompleted: 0.0%Write failed at 48\nThe bootloader refused the chunk at 48 (status 1)\n"},
      {"last chunk bad CRC",
       3,
       {0, 0, {0x7E, 0x02, 0x00, 0x01, 0x00, 0xC5}},
       "\rCompleted: 0.0%\rCompleted: 48.0%Write failed at 96\n"
       "No valid reply to the chunk at 96 within 0.1 s (6 bytes received)\n"},
      {"write-finalize refused",
       4,
       {2},
       "\rCompleted: 0.0%\rCompleted: 48.0%\rCompleted: 96.0%\nWrite failed\n"
       "The bootloader refused the write finalize (status 2)\n"},
  };
  for (const auto& c : cases) {
    FakeBootloader device(failAt(c.failingRequest, c.reply));
    std::ostringstream console;
    Parser parser;
    EXPECT_FALSE(
        writeImage(device, parser, patternImage(100), CHUNK_SIZE, device.settings(console)))
        << c.name;
    EXPECT_EQ(console.str(), c.output) << c.name;
    EXPECT_EQ(device.requests.size(), c.failingRequest + 1) << c.name << ": nothing after";
  }
}

TEST(FirmwareImageWriter, FrameStartBytesInTheImageTravelUnchanged) {
  Bytes image(200, 0x7E);
  image[50] = 0x00;
  image[51] = 0x01;
  FakeBootloader device;
  std::ostringstream console;
  Parser parser;
  ASSERT_TRUE(writeImage(device, parser, image, CHUNK_SIZE, device.settings(console)));
  EXPECT_EQ(device.image, image);
}

TEST(FirmwareImageWriter, RejectsChunkSizesNoFrameCarries) {
  FakeBootloader device;
  std::ostringstream console;
  Parser parser;
  for (std::size_t size : {std::size_t{0}, std::size_t{249}}) {
    EXPECT_THROW(writeImage(device, parser, patternImage(10), size, device.settings(console)),
                 std::invalid_argument);
  }
  EXPECT_TRUE(device.received.empty());
  // The largest chunk that fits one frame.
  EXPECT_TRUE(writeImage(device, parser, patternImage(500), 248, device.settings(console)));
  EXPECT_EQ(device.image, patternImage(500));
}

// --- the upload's attempts ------------------------------------------------------

// Requests of the first attempt for a 100-byte image: 0 erase, 1
// write-restart, 2..4 chunks at 0, 48, 96, 5 write-finalize; the second
// attempt's erase is request 6 when the first ran to the end, 4 when it
// ended at the chunk at 48.
struct UploadRun {
  explicit UploadRun(testing::Script script) : device(std::move(script)) {}
  bool operator()(const Bytes& image = patternImage(100)) {
    return upload(device, parser, image, device.settings(console), outcome);
  }
  std::size_t erases() const {
    return static_cast<std::size_t>(
        std::count_if(device.requests.begin(), device.requests.end(), testing::isErase));
  }
  // True when no chunk offset went out twice without an erase in between.
  bool noChunkRepeatedWithoutErase() const {
    std::vector<std::uint32_t> since;
    for (const Message& m : device.requests) {
      if (testing::isErase(m)) since.clear();
      if (!testing::isWrite(m) || m.data.size() == 5) continue;
      const std::uint32_t offset = testing::writeOffset(m);
      if (std::find(since.begin(), since.end(), offset) != since.end()) return false;
      since.push_back(offset);
    }
    return true;
  }

  FakeBootloader device;
  Parser parser;
  std::ostringstream console;
  UploadOutcome outcome;
};

TEST(FirmwareUpload, AttemptsEndAsTheirRepliesSay) {
  const ScriptedReply lost{std::nullopt};
  const ScriptedReply garbled{0, 0, withBadCrc(Parser::create(0, 1, 0))};
  const auto chunksUnanswered = [](const Message& m, std::size_t) {
    return testing::isWrite(m) && m.data.size() > 5 ? ScriptedReply{std::nullopt} : ScriptedReply{};
  };
  const auto then = [](std::size_t first, ScriptedReply a, std::size_t second, ScriptedReply b) {
    return [=](const Message&, std::size_t index) {
      return index == first ? a : index == second ? b : ScriptedReply{};
    };
  };
  struct Case {
    const char* name;
    testing::Script script;
    bool written;
    int attempts;
    std::size_t erases;
  };
  const std::vector<Case> cases = {
      {"chunk reply lost once", failAt(3, lost), true, 2, 2},
      {"write-restart reply garbled once", failAt(1, garbled), true, 2, 2},
      {"write-finalize reply lost once", failAt(5, lost), true, 2, 2},
      {"lost twice, whole on the last attempt", then(3, lost, 6, lost), true, 3, 3},
      {"chunks never answered", chunksUnanswered, false, 3, 3},
      {"chunk refused: no second attempt", failAt(3, ScriptedReply{1}), false, 1, 1},
      {"finalize refused: no second attempt", failAt(5, ScriptedReply{2}), false, 1, 1},
      {"second erase refused ends it", then(3, lost, 4, ScriptedReply{1}), false, 2, 2},
      // The reply to the chunk at 48 comes after its wait; taken for the
      // second erase's, it would hide that erase's refusal.
      {"late reply is not the re-erase's", then(3, {0, 0.15}, 4, ScriptedReply{1}), false, 2, 2},
  };
  for (const auto& c : cases) {
    UploadRun run(c.script);
    EXPECT_EQ(run(), c.written) << c.name << "\n" << run.console.str();
    EXPECT_EQ(run.outcome.attempts, c.attempts) << c.name;
    EXPECT_TRUE(run.outcome.erased) << c.name;
    EXPECT_EQ(run.erases(), c.erases) << c.name;
    EXPECT_TRUE(run.noChunkRepeatedWithoutErase()) << c.name;
    if (c.written) {
      EXPECT_EQ(run.device.image, patternImage(100)) << c.name;
    }
    for (const Message& m : run.device.requests) EXPECT_FALSE(testing::isRestart(m)) << c.name;
  }
}

// The caller hears of each erase before it is sent, and an interrupt asked
// for by then still ends the upload with the flash untouched.
TEST(FirmwareUpload, TheCallerHearsOfEachEraseBeforeItGoesOut) {
  {
    UploadRun run(failAt(3, ScriptedReply{std::nullopt}));  // the second attempt erases again
    std::vector<std::size_t> erasesSent;
    WriterSettings settings = run.device.settings(run.console);
    settings.flashing = [&] { erasesSent.push_back(run.erases()); };
    ASSERT_TRUE(upload(run.device, run.parser, patternImage(100), settings, run.outcome));
    EXPECT_EQ(erasesSent, (std::vector<std::size_t>{0, 1}));
  }
  {
    UploadRun run([](const Message&, std::size_t) { return ScriptedReply{}; });
    std::atomic<bool> interrupt{false};
    WriterSettings settings = run.device.settings(run.console);
    settings.interrupt = &interrupt;
    settings.flashing = [&] { interrupt = true; };  // a stop came just before
    EXPECT_THROW(upload(run.device, run.parser, patternImage(100), settings, run.outcome),
                 Interrupted);
    EXPECT_EQ(run.erases(), 0u);
    EXPECT_FALSE(run.outcome.erased);
  }
}

TEST(FirmwareUpload, SaysWhichAttemptRuns) {
  UploadRun run(failAt(3, ScriptedReply{std::nullopt}));
  ASSERT_TRUE(run());
  EXPECT_EQ(run.console.str(),
            "\nErasing started\nErase completed in 0.000\n"
            "\rCompleted: 0.0%Write failed at 48\n"
            "The bootloader did not answer the chunk at 48 within 0.1 s\n"
            "Upload attempt 2 of 3\nErasing started\nErase completed in 0.000\n"
            "\rCompleted: 0.0%\rCompleted: 48.0%\rCompleted: 96.0%"
            "\nWritten in 0.000, rate 100000.000\n");
}

TEST(FirmwareUpload, NeverAnsweredChunksFailAfterTheLastAttempt) {
  UploadRun run([](const Message& m, std::size_t) {
    return testing::isErase(m) ? ScriptedReply{} : ScriptedReply{std::nullopt};
  });
  EXPECT_FALSE(run());
  const std::string out = run.console.str();
  EXPECT_NE(out.find("Upload attempt 3 of 3"), std::string::npos) << out;
  EXPECT_EQ(out.find("Upload attempt 4"), std::string::npos) << out;
  const std::string last =
      "Write restart failed\n"
      "The bootloader did not answer the write restart within 0.1 s\n";
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
  EXPECT_TRUE(run.outcome.erased);
}

// The chunk at 0 loses its start byte on the way. The device's receiver
// skips to the 0x7E that ends the chunk's data and takes the check byte
// after it (0xFF here) for the length of a frame with the longest body: it
// would take the next erase for part of that frame and never hear it. The
// run of non-start bytes ends the frame before the erase goes out.
TEST(FirmwareUpload, ResyncRunEndsACutFrameBeforeTheReErase) {
  Bytes image(100, 0x11);
  image[CHUNK_SIZE - 1] = FRAME_START;
  const auto firstChunk = [&] { return makeWrite(0, std::span(image).first(CHUNK_SIZE)); };
  while (firstChunk().back() != 0xFF) ++image[0];
  ASSERT_NE(image[0], FRAME_START);
  UploadRun run(testing::acceptAll);
  run.device.loseSentByte(makeErase().size() + makeWrite(0).size());
  ASSERT_TRUE(run(image)) << run.console.str();
  EXPECT_EQ(run.outcome.attempts, 2);
  EXPECT_EQ(run.device.image, image);
  const auto& writes = run.device.writes;
  ASSERT_GE(writes.size(), 5u);
  EXPECT_EQ(writes[0], makeErase());
  EXPECT_EQ(writes[2].size(), makeWrite(0, Bytes(48)).size()) << "the cut chunk";
  EXPECT_GE(writes[3].size(), RESYNC_LENGTH);
  EXPECT_EQ(std::count(writes[3].begin(), writes[3].end(), FRAME_START), 0);
  EXPECT_EQ(writes[4], makeErase()) << "the erase follows the run";
}

// The run goes out only after the line has been silent for a reply wait and
// the grace, and the erase only after the run has had its time on the line
// and the line is silent again.
TEST(FirmwareUpload, ResyncRunWaitsForSilenceOnBothSides) {
  // The reply to the chunk at 48 (the fourth write) comes 0.2 s late.
  UploadRun run(failAt(3, ScriptedReply{0, 0.2}));
  auto settings = run.device.settings(run.console);
  settings.byteTime = byteTimeAt(9600);
  ASSERT_TRUE(upload(run.device, run.parser, patternImage(100), settings, run.outcome));
  const auto& at = run.device.writeTimes;
  ASSERT_GE(at.size(), 6u);
  const double silence = REPLY_TIMEOUT + REPLY_GRACE;
  const double lateReply = at[3] + 0.2;
  EXPECT_GE(at[4], lateReply + silence - 1e-9) << "the run";
  EXPECT_GE(at[5], at[4] + RESYNC_LENGTH * settings.byteTime + silence - 1e-9) << "the erase";
  EXPECT_EQ(run.device.writes[5], makeErase());
}

TEST(FirmwareImageRead, ReadsOrExplains) {
  const std::string dir = ::testing::TempDir();
  {
    ImageFile good("miniloader_image_ok.bin", Bytes{0x7E, 0x00, 0xFF});
    EXPECT_EQ(readImage(good.path()), (Bytes{0x7E, 0x00, 0xFF}));
  }

  ImageFile empty("miniloader_image_empty.bin", Bytes{});
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir + "/miniloader_no_such_image.bin",
       "Cannot read image file " + dir + "/miniloader_no_such_image.bin: no such file"},
      {dir, "Cannot read image file " + dir + ": is a folder"},
      {"/dev/zero", "Cannot read image file /dev/zero: not a regular file"},
      // Uploading it would leave the autopilot without any firmware.
      {empty.path(), "Image file " + empty.path() + " is empty"},
  };
  for (const auto& c : cases) {
    try {
      readImage(c.path);
      ADD_FAILURE() << c.path << " was read";
    } catch (const ImageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace miniloader
