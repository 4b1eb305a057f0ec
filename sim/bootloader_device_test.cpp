// The bootloader model driven with the byte sequences a firmware upload puts
// on the wire. Frames are built here with a local encoder, independent of the
// firmware writer's code.
#include "sim/bootloader_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// CRC-8/MAXIM-DOW, table-free and written against the catalogue definition
// (reflected polynomial 0x8C).
std::uint8_t crc8(const Bytes& bytes) {
  // This is the reflected form: each byte is taken low bit first and the register shifts right,
  // folding in 0x8C when the bit leaving it differs from the data bit. The start value of 0 and
  // the lack of a final xor mean an empty input gives 0.
  std::uint8_t crc = 0;
  for (std::uint8_t byte : bytes) {
    for (int bit = 0; bit < 8; ++bit) {
      const bool mix = ((crc ^ (byte >> bit)) & 1) != 0;
      crc = static_cast<std::uint8_t>(crc >> 1);
      if (mix) crc ^= 0x8C;
    }
  }
  return crc;
}

// The CRC covers number, address, command and data, not the start byte or the length. The length
// byte is the data size plus 2, so writeFrame(0) carries 5 data bytes and gets 0x07. The defaults,
// number 0 and address 1, match the reply constants below.
Bytes frame(std::uint8_t command, const Bytes& data, std::uint8_t number = 0,
            std::uint8_t address = 1) {
  Bytes body{number, address, command};
  body.insert(body.end(), data.begin(), data.end());
  Bytes out{0x7E, static_cast<std::uint8_t>(2 + data.size())};
  out.insert(out.end(), body.begin(), body.end());
  out.push_back(crc8(body));
  return out;
}

// Little-endian: 4660 is 0x1234 and goes out as 34 12 00 00.
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

const Bytes GUARD{0x5A, 0xE7, 0x1C, 0xB3};

Bytes eraseFrame(const Bytes& guard = GUARD) {
  Bytes data{0x00, 0x08};
  data.insert(data.end(), guard.begin(), guard.end());
  return frame(3, data);
}

// With an empty chunk this frame is a write-restart when sent at offset 0 before any chunk. It is
// a finalize when sent at the offset the chunks reached, as with writeFrame(100) after 100 bytes.
Bytes writeFrame(std::uint32_t offset, const Bytes& chunk = {}) {
  Bytes data{0x00};
  const Bytes off = le32(offset);
  data.insert(data.end(), off.begin(), off.end());
  data.insert(data.end(), chunk.begin(), chunk.end());
  return frame(8, data);
}

const Bytes RESTART_FRAME{0x7E, 0x05, 0x00, 0x01, 0x03, 0x02, 0x00, 0x01, 0x54};
const Bytes REPLY_OK{0x7E, 0x02, 0x00, 0x01, 0x00, 0xC4};
// This is the same reply with status 1 in place of 0, its CRC computed by the local encoder.
const Bytes REPLY_REJECTED = [] {
  Bytes r{0x7E, 0x02, 0x00, 0x01, 0x01};
  r.push_back(crc8({0x00, 0x01, 0x01}));
  return r;
}();

TEST(BootloaderFrames, LocalEncoderReproducesTheDocumentedFrames) {
  const std::string check = "123456789";
  EXPECT_EQ(crc8(Bytes(check.begin(), check.end())), 0xA1);
  EXPECT_EQ(frame(3, {0x02, 0x00, 0x01}), RESTART_FRAME);
  EXPECT_EQ(writeFrame(0),
            (Bytes{0x7E, 0x07, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x9C}));
  EXPECT_EQ(writeFrame(4660),
            (Bytes{0x7E, 0x07, 0x00, 0x01, 0x08, 0x00, 0x34, 0x12, 0x00, 0x00, 0xDF}));
}

class BootloaderTest : public ::testing::Test {
 protected:
  // flashSize 4096 is what the past-the-end case overruns (4090 + 8).
  static BootloaderSettings quick() {
    BootloaderSettings s;
    s.bootTime = milliseconds(50);
    s.eraseTime = milliseconds(200);
    s.flashSize = 4096;
    return s;
  }

  void make(BootloaderSettings s = quick(), Bytes image = {}) {
    device = std::make_unique<BootloaderDevice>(s, t0, std::move(image));
    // now is 60 ms after creation, past quick()'s 50 ms bootTime; a test that needs the boot
    // window sets now back itself.
    now = t0 + milliseconds(60);  // booted
  }

  // Sends bytes and returns what the device answered at once.
  Bytes send(const Bytes& bytes) {
    device->receive(bytes.data(), bytes.size(), now);
    return device->takeOutput();
  }

  Bytes advance(Clock::duration d) {
    now += d;
    device->poll(now);
    return device->takeOutput();
  }

  // Erases and waits out the erase time.
  void erase() {
    // An ASSERT inside a void helper ends only the helper, not the test that called it.
    ASSERT_TRUE(send(eraseFrame()).empty());
    ASSERT_EQ(advance(milliseconds(200)), REPLY_OK);
  }

  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  Clock::time_point now = t0;
  std::unique_ptr<BootloaderDevice> device;
};

TEST_F(BootloaderTest, UploadWithStartBytesInTheDataLandsByteExactAndSurvivesTheRestart) {
  // The 300-byte old image is longer than the 100-byte upload, so any tail left after the erase
  // would show in image().
  make(quick(), Bytes(300, 0x11));
  Bytes image(100);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  // With 48-byte chunks, the 0x7E bytes at 47 and 48 sit on either side of a chunk boundary.
  image[0] = image[47] = image[48] = image[99] = 0x7E;  // no escaping: travels as data

  // The erase answers only once the erase time has passed.
  EXPECT_TRUE(send(eraseFrame()).empty());
  // 150 ms falls short of the 200 ms eraseTime; the next 50 ms reaches it.
  EXPECT_TRUE(advance(milliseconds(150)).empty());
  EXPECT_EQ(advance(milliseconds(50)), REPLY_OK);
  EXPECT_TRUE(device->image().empty());
  EXPECT_FALSE(device->imageComplete());

  EXPECT_EQ(send(writeFrame(0)), REPLY_OK);
  // This sends chunks of 48, 48 and 4 bytes, because the end of the last one is clamped to 100.
  for (std::uint32_t offset : {0u, 48u, 96u}) {
    const Bytes chunk(image.begin() + offset,
                      image.begin() + std::min<std::size_t>(offset + 48, image.size()));
    EXPECT_EQ(send(writeFrame(offset, chunk)), REPLY_OK) << offset;
  }
  EXPECT_EQ(send(writeFrame(100)), REPLY_OK);
  EXPECT_EQ(device->image(), image);
  EXPECT_TRUE(device->imageComplete());
  EXPECT_EQ(device->chunksWritten(), 3u);

  // Restart: no reply, the board is asked for the autopilot, and the
  // bootloader hears nothing more.
  EXPECT_TRUE(send(RESTART_FRAME).empty());
  EXPECT_EQ(device->takeModeRequest(), std::optional<std::string>("autopilot"));
  EXPECT_EQ(device->takeModeRequest(), std::nullopt);
  // eraseCount stays at 1 and the image is kept, so the erase sent after the restart was not acted
  // on.
  EXPECT_TRUE(send(eraseFrame()).empty());
  EXPECT_TRUE(advance(milliseconds(500)).empty());
  EXPECT_EQ(device->image(), image);
  EXPECT_EQ(device->eraseCount(), 1u);
}

TEST_F(BootloaderTest, EmptyImageIsWriteRestartThenFinalizeAtZero) {
  make(quick(), Bytes(10, 0x22));
  erase();
  EXPECT_EQ(send(writeFrame(0)), REPLY_OK);
  EXPECT_EQ(send(writeFrame(0)), REPLY_OK);
  EXPECT_TRUE(device->imageComplete());
  EXPECT_TRUE(device->image().empty());
}

// A bootloader on an erased flash (a board started in it) holds no image
// until one is finalized; its writes need no erase first.
TEST_F(BootloaderTest, ErasedFlashHoldsNoImageUntilOneIsFinalized) {
  make(quick());
  EXPECT_FALSE(device->imageComplete());
  EXPECT_TRUE(device->image().empty());
  EXPECT_EQ(send(writeFrame(0)), REPLY_OK);
  EXPECT_EQ(send(writeFrame(0, Bytes(8, 0x5C))), REPLY_OK);
  EXPECT_FALSE(device->imageComplete());
  EXPECT_EQ(send(writeFrame(8)), REPLY_OK);
  EXPECT_TRUE(device->imageComplete());
  EXPECT_EQ(device->image(), Bytes(8, 0x5C));
}

TEST_F(BootloaderTest, RequestsDuringBootAreLost) {
  make();
  // 10 ms is inside the boot window, so the frame is dropped rather than held, and advancing past
  // the boot brings no late reply.
  now = t0 + milliseconds(10);
  EXPECT_TRUE(send(writeFrame(0)).empty());
  EXPECT_TRUE(advance(milliseconds(100)).empty());
  EXPECT_TRUE(device->requests().empty());
  EXPECT_EQ(send(writeFrame(0)), REPLY_OK);
}

TEST_F(BootloaderTest, EraseNeedsTheExactGuard) {
  struct Case {
    const char* name;
    Bytes request;
  };
  const Case cases[] = {
      {"other guard", eraseFrame({0x5A, 0xE7, 0x1C, 0xB4})},
      {"guard bytes reversed", eraseFrame({0xB3, 0x1C, 0xE7, 0x5A})},
      {"guard missing", frame(3, {0x00, 0x08})},
      {"guard too long", frame(3, {0x00, 0x08, 0x5A, 0xE7, 0x1C, 0xB3, 0x00})},
      {"wrong sub-command", frame(3, {0x00, 0x09, 0x5A, 0xE7, 0x1C, 0xB3})},
      {"unknown command", frame(4, {0x00, 0x08, 0x5A, 0xE7, 0x1C, 0xB3})},
  };
  // Each case gets a fresh device holding a complete 64-byte image, which a refused erase must
  // leave untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes firmware(64, 0x33);
    make(quick(), firmware);
    EXPECT_EQ(send(c.request), REPLY_REJECTED);
    EXPECT_EQ(device->eraseCount(), 0u);
    EXPECT_EQ(device->image(), firmware);
    EXPECT_TRUE(device->imageComplete());
  }
}

TEST_F(BootloaderTest, ReceiverSkipsNoiseDropsBadFramesAndKeepsSplitFrames) {
  make();
  Bytes badCrc = writeFrame(0);
  badCrc.back() ^= 0x01;
  // A bad frame, stray bytes and frames too short to carry a command: no reply.
  EXPECT_TRUE(send(badCrc).empty());
  EXPECT_TRUE(send({0x00, 0x55, 0xFF}).empty());
  // By the encoder's length rule, a length of 0 leaves only the number and a length of 1 leaves
  // number and address; each frame has a valid CRC but no command.
  EXPECT_TRUE(send({0x7E, 0x00, 0x00, crc8({0x00})}).empty());
  EXPECT_TRUE(send({0x7E, 0x01, 0x00, 0x01, crc8({0x00, 0x01})}).empty());
  EXPECT_TRUE(device->requests().empty());

  // The next good frame is answered, even byte by byte, and the reply echoes
  // number and address.
  Bytes noisy{0x13, 0x37};
  // Number and address differ from the defaults so the reply can be seen to echo them.
  const Bytes request = frame(8, {0x00, 0, 0, 0, 0}, 0x42, 0x07);
  noisy.insert(noisy.end(), request.begin(), request.end());
  Bytes answer;
  for (std::uint8_t b : noisy) {
    Bytes part = send({b});
    answer.insert(answer.end(), part.begin(), part.end());
  }
  EXPECT_EQ(answer, (Bytes{0x7E, 0x02, 0x42, 0x07, 0x00, crc8({0x42, 0x07, 0x00})}));
}

TEST_F(BootloaderTest, WritesThatWouldCorruptTheImageAreRefused) {
  struct Case {
    const char* name;
    bool eraseFirst;
    std::vector<Bytes> before;  // each answered OK
    Bytes request;
  };
  // The finalizes at 40 and 96 bracket the 48 bytes written. The last two frames have a 01
  // sub-command byte, or only three data bytes where the 00 byte and a 4-byte offset need five.
  const Case cases[] = {
      {"chunk before write-restart", true, {}, writeFrame(0, {1, 2, 3})},
      {"finalize short of the data written",
       true,
       {writeFrame(0), writeFrame(0, Bytes(48, 1))},
       writeFrame(40)},
      {"finalize beyond the data written",
       true,
       {writeFrame(0), writeFrame(0, Bytes(48, 1))},
       writeFrame(96)},
      {"chunk past the end of flash", true, {writeFrame(0)}, writeFrame(4090, Bytes(8, 1))},
      {"chunk onto flash that was not erased",
       false,
       {writeFrame(0)},
       writeFrame(0, Bytes(8, 0xF0))},
      {"write without its sub-command byte", true, {}, frame(8, {0x01, 0, 0, 0, 0})},
      {"write shorter than an offset", true, {}, frame(8, {0x00, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(quick(), Bytes(16, 0x0F));
    if (c.eraseFirst) erase();
    // A setup frame not answered OK ends the whole test, remaining cases included.
    for (const Bytes& b : c.before) ASSERT_EQ(send(b), REPLY_OK);
    EXPECT_EQ(send(c.request), REPLY_REJECTED);
  }
}

TEST_F(BootloaderTest, ChunkFaultAnswersTheChosenStatusForThatChunkOnly) {
  BootloaderSettings s = quick();
  // The second chunk (offset 48) is answered with status 9. Sent again, it is answered OK, so the
  // fault hits only once and 96 bytes end up in the image.
  s.failChunk = 1;
  s.failStatus = 9;
  make(s);
  erase();
  EXPECT_EQ(send(writeFrame(0)), REPLY_OK);
  EXPECT_EQ(send(writeFrame(0, Bytes(48, 0xA5))), REPLY_OK);
  EXPECT_EQ(send(writeFrame(48, Bytes(48, 0xA5))),
            (Bytes{0x7E, 0x02, 0x00, 0x01, 0x09, crc8({0x00, 0x01, 0x09})}));
  EXPECT_EQ(send(writeFrame(48, Bytes(48, 0xA5))), REPLY_OK);
  EXPECT_EQ(device->image(), Bytes(96, 0xA5));
}

TEST_F(BootloaderTest, ReplyFaults) {
  // Delayed: the third request's reply comes late, and the next one waits
  // behind it.
  BootloaderSettings s = quick();
  s.eraseTime = milliseconds(0);
  // delayedReply counts every request from 0: erase, write-restart, then the first chunk. At 299
  // ms nothing has gone out; at 300 ms both replies leave together.
  s.delayedReply = 2;
  s.delayedReplyBy = milliseconds(300);
  make(s);
  EXPECT_EQ(send(eraseFrame()), REPLY_OK);
  EXPECT_EQ(send(writeFrame(0)), REPLY_OK);
  EXPECT_TRUE(send(writeFrame(0, {1})).empty());
  EXPECT_TRUE(send(writeFrame(1, {2})).empty());
  EXPECT_TRUE(advance(milliseconds(299)).empty());
  Bytes both = REPLY_OK;
  both.insert(both.end(), REPLY_OK.begin(), REPLY_OK.end());
  EXPECT_EQ(advance(milliseconds(1)), both);

  // Corrupted: a frame whose CRC does not match.
  s.delayedReply.reset();
  s.corruptReply = 1;
  // make() builds a new device from s, so each fault runs alone once the previous one is reset.
  make(s);
  EXPECT_EQ(send(eraseFrame()), REPLY_OK);
  const Bytes bad = send(writeFrame(0));
  ASSERT_EQ(bad.size(), 6u);
  // The reply to the write-restart keeps its 6-byte shape; only its last byte fails to match the
  // CRC of number, address and status.
  EXPECT_NE(bad[5], crc8({bad[2], bad[3], bad[4]}));

  // Lost: the second write request (the first chunk) acts, its reply never
  // comes; the erase is not counted, and the writes after it are answered.
  s.corruptReply.reset();
  // Write requests count from 0 with the restart as 0, so 1 is the first chunk, whose byte 1 still
  // lands in the image.
  s.loseWriteReply = 1;
  make(s);
  EXPECT_EQ(send(eraseFrame()), REPLY_OK);
  EXPECT_EQ(send(writeFrame(0)), REPLY_OK);
  EXPECT_TRUE(send(writeFrame(0, {1})).empty());
  EXPECT_TRUE(advance(milliseconds(500)).empty());
  EXPECT_EQ(send(writeFrame(1, {2})), REPLY_OK);
  EXPECT_EQ(send(writeFrame(2)), REPLY_OK);
  EXPECT_EQ(device->image(), (Bytes{1, 2}));
  EXPECT_EQ(device->repliesLost(), 1u);

  // Silent: every request acts, nothing is answered.
  s.loseWriteReply.reset();
  s.silent = true;
  make(s, Bytes(8, 0));
  EXPECT_TRUE(send(eraseFrame()).empty());
  EXPECT_TRUE(advance(milliseconds(100)).empty());
  EXPECT_EQ(device->eraseCount(), 1u);
}

TEST_F(BootloaderTest, UnfinishedUploadShowsWhatWasWrittenButNotAsComplete) {
  // The 200-byte old image is replaced by the 48 bytes written, even though no finalize came.
  make(quick(), Bytes(200, 0x44));
  erase();
  EXPECT_EQ(send(writeFrame(0)), REPLY_OK);
  EXPECT_EQ(send(writeFrame(0, Bytes(48, 0x01))), REPLY_OK);
  EXPECT_TRUE(send(RESTART_FRAME).empty());
  EXPECT_EQ(device->takeModeRequest(), std::optional<std::string>("autopilot"));
  EXPECT_FALSE(device->imageComplete());
  EXPECT_EQ(device->image(), Bytes(48, 0x01));
}

}  // namespace
}  // namespace sim
