// The bootloader frame layer: CRC-8, frame building, the receiver state
// machine, and the two hand-built Trovlink frames of the flasher.
#include "miniloader/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "miniloader/bootloader_protocol.h"
#include "miniloader/firmware_writer.h"
#include "miniloader/flasher.h"

namespace miniloader {
namespace {

using trov::Bytes;

std::uint8_t crcOf(const Bytes& bytes) { return crc8(bytes.data(), bytes.size()); }

TEST(BootloaderCrc, KnownValues) {
  const std::string check = "123456789";
  EXPECT_EQ(crc8(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xA1);
  EXPECT_EQ(crcOf({}), 0x00);
  EXPECT_EQ(crcOf({0x00, 0x01, 0x00}), 0xC4);  // body of the good reply
  EXPECT_EQ(crcOf({0x00, 0x01, 0x03, 0x02, 0x00, 0x01}), 0x54);
  // Continuing a run over a second piece equals one run over both.
  const Bytes whole{0x10, 0x7E, 0xFF, 0x00, 0x42};
  const std::uint8_t first = crc8(whole.data(), 2);
  EXPECT_EQ(crc8(whole.data() + 2, 3, first), crcOf(whole));
}

struct FrameCase {
  const char* name;
  Bytes built;
  Bytes expected;
};

TEST(BootloaderFrame, RequestsMatchTheWireExamples) {
  const std::vector<FrameCase> cases = {
      {"restart", makeRestart(), {0x7E, 0x05, 0x00, 0x01, 0x03, 0x02, 0x00, 0x01, 0x54}},
      {"write-restart",
       makeWrite(0),
       {0x7E, 0x07, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x9C}},
      {"write-finalize 4660",
       makeWrite(4660),
       {0x7E, 0x07, 0x00, 0x01, 0x08, 0x00, 0x34, 0x12, 0x00, 0x00, 0xDF}},
      {"reply frame", Parser::create(0, 1, 0), {0x7E, 0x02, 0x00, 0x01, 0x00, 0xC4}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

TEST(BootloaderFrame, EraseCarriesTheGuardAndChunksTheirOffset) {
  const Bytes erase = makeErase({0xA1, 0xB2, 0xC3, 0xD4});
  ASSERT_EQ(erase.size(), 12u);
  EXPECT_EQ(Bytes(erase.begin(), erase.begin() + 5), (Bytes{0x7E, 0x08, 0x00, 0x01, 0x03}));
  EXPECT_EQ(Bytes(erase.begin() + 5, erase.end() - 1), (Bytes{0x00, 0x08, 0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(erase.back(), crc8(erase.data() + 2, erase.size() - 3));

  const Bytes chunk{0x7E, 0x7E, 0x01};
  const Bytes write = makeWrite(0x01020304, chunk);
  EXPECT_EQ(write[1], 2 + 5 + 3);
  EXPECT_EQ(Bytes(write.begin() + 5, write.end() - 1),
            (Bytes{0x00, 0x04, 0x03, 0x02, 0x01, 0x7E, 0x7E, 0x01}));
}

TEST(BootloaderFrame, CreateLimitsTheDataLength) {
  EXPECT_EQ(Parser::create(0, 1, 8, Bytes(253, 0x55)).size(), 253u + 6);
  EXPECT_EQ(Parser::create(0, 1, 8, Bytes(253, 0x55))[1], 255);
  EXPECT_THROW(Parser::create(0, 1, 8, Bytes(254, 0x55)), std::invalid_argument);
}

// Feeds `input` in pieces of `piece` bytes (0: all at once) and collects
// every frame the receiver hands out.
std::vector<Message> receiveAll(const Bytes& input, std::size_t piece) {
  Parser parser;
  std::vector<Message> frames;
  const std::size_t step = piece == 0 ? input.size() : piece;
  for (std::size_t i = 0; i < input.size(); i += step) {
    const std::size_t n = std::min(step, input.size() - i);
    auto frame = parser.update(std::span<const std::uint8_t>(input.data() + i, n));
    // Bytes kept after a frame are examined by calls without new input.
    while (frame) {
      frames.push_back(*frame);
      frame = parser.update({});
    }
  }
  return frames;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes withBadCrc(Bytes frame) {
  frame.back() ^= 0x01;
  return frame;
}

TEST(BootloaderReceiver, FindsExactlyTheGoodFrames) {
  const Bytes ok = Parser::create(0, 1, 0);
  const Bytes status1 = Parser::create(0, 1, 1);
  const Bytes withData = Parser::create(5, 6, 7, Bytes{0x7E, 0x01, 0x7E});
  const Message okMsg{0, 1, 0, {}};
  const Message status1Msg{0, 1, 1, {}};
  const Message dataMsg{5, 6, 7, {0x7E, 0x01, 0x7E}};
  // A good frame whose length byte is 0x7E.
  const Bytes long7E = Parser::create(0, 1, 0, Bytes(0x7C, 0x11));
  const Message long7EMsg{0, 1, 0, Bytes(0x7C, 0x11)};
  // Good CRC but no status byte (length 0 and 1): dropped.
  Bytes len0{0x7E, 0x00, 0x09};
  len0.push_back(crc8(len0.data() + 2, 1));
  Bytes len1{0x7E, 0x01, 0x09, 0x0A};
  len1.push_back(crc8(len1.data() + 2, 2));

  struct Case {
    const char* name;
    Bytes input;
    std::vector<Message> expected;
  };
  const std::vector<Case> cases = {
      {"the good reply 7E 02 00 01 00 C4", {0x7E, 0x02, 0x00, 0x01, 0x00, 0xC4}, {okMsg}},
      {"noise before the start byte", concat({{0x00, 0x13, 0xFF, 0x02}, ok}), {okMsg}},
      {"bad CRC is ignored", withBadCrc(ok), {}},
      {"bad CRC, then a good frame", concat({withBadCrc(status1), ok}), {okMsg}},
      {"0x7E inside the data is data", withData, {dataMsg}},
      {"length byte 0x7E", long7E, {long7EMsg}},
      {"two frames back to back", concat({status1, withData}), {status1Msg, dataMsg}},
      {"frames too short for a status", concat({len0, len1, ok}), {okMsg}},
      // A truncated frame swallows the next frame's bytes as its own body
      // and fails its CRC: no resynchronisation inside a frame.
      {"truncated frame takes the next one with it",
       concat({{0x7E, 0x05, 0x00, 0x01}, ok, ok}),
       {okMsg}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {0, 1, 2, 5}) {
      EXPECT_EQ(receiveAll(c.input, piece), c.expected) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(BootloaderReceiver, CallbackGetsEveryFrameAndUpdateReturnsNothing) {
  std::vector<Message> seen;
  Parser parser([&](std::uint8_t n, std::uint8_t a, std::uint8_t c, const Bytes& d) {
    seen.push_back({n, a, c, d});
  });
  const Bytes input = concat({Parser::create(0, 1, 0), withBadCrc(Parser::create(0, 1, 2)),
                              Parser::create(3, 4, 5, Bytes{9})});
  EXPECT_FALSE(parser.update(input).has_value());
  EXPECT_EQ(seen, (std::vector<Message>{{0, 1, 0, {}}, {3, 4, 5, {9}}}));

  // Removing the callback returns frames from update again.
  parser.registerCallback({});
  auto frame = parser.update(Parser::create(0, 1, 1));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->command, 1);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(BootloaderReceiver, ResetDropsAPartialFrameAndKeptBytes) {
  const Bytes ok = Parser::create(0, 1, 0);
  Parser parser;
  parser.update(Bytes(ok.begin(), ok.begin() + 3));
  EXPECT_EQ(parser.state(), Parser::State::DATA);
  parser.reset();
  EXPECT_EQ(parser.state(), Parser::State::IDLE);
  // The rest of the old frame is now noise (no 0x7E in it), and the next
  // frame is found.
  auto frame = parser.update(concat({Bytes(ok.begin() + 3, ok.end()), ok}));
  EXPECT_TRUE(frame.has_value());

  // Bytes kept after a returned frame are dropped by reset too.
  parser.reset();
  ASSERT_TRUE(parser.update(concat({ok, ok})).has_value());
  parser.reset();
  EXPECT_FALSE(parser.update({}).has_value());
}

TEST(StandaloneFlasherFrames, ExactBytes) {
  const Bytes wake = wakeUpFrame();
  Bytes expectedWake{0x74, 0x72};
  for (int i = 0; i < 6; ++i) expectedWake.insert(expectedWake.end(), {0x36, 0x01, 0x11});
  expectedWake.insert(expectedWake.end(), {0xB0, 0xE6});
  EXPECT_EQ(wake, expectedWake);
  EXPECT_EQ(bootloaderRestartFrame(), (Bytes{0x74, 0x72, 0x36, 0x01, 0x13, 0x4A, 0xB7}));
  // Sums wrap at 256: 0xFF, 0x01 gives b1 = 0x00, b2 = 0xFF.
  const std::uint8_t body[] = {0xFF, 0x01};
  EXPECT_EQ(TrParser::create(body), (Bytes{0x74, 0x72, 0xFF, 0x01, 0x00, 0xFF}));
}

}  // namespace
}  // namespace miniloader
