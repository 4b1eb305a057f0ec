/*
 * Checks the wire layer against fixed bytes. Commands must encode to exact SLIP bytes and decode
 * back, known replies must parse to the right op, value and payload, and the decoder must skip
 * noise and drop broken or overlong frames. hexBytes turns each case's spaced hex into bytes, and
 * decodeAll feeds one SlipDecoder in chunks. Cases therefore run at several chunk sizes to show
 * that splitting the input never changes the frames.
 */
#include "espflash/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace espflash::wire {
namespace {

// Reads two hex digits per token, skipping spaces and newlines.
Bytes hexBytes(const std::string& text) {
  Bytes out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\n') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// One decoder sees every chunk, the last of which may be shorter, so its state must carry across
// feed calls.
std::vector<Bytes> decodeAll(const Bytes& wireBytes, std::size_t chunk) {
  SlipDecoder d;
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < wireBytes.size(); i += chunk) {
    d.feed(wireBytes.data() + i, std::min(chunk, wireBytes.size() - i), frames);
  }
  return frames;
}

// The loader's documented example exchanges, byte for byte.
TEST(EspWire, CommandsEncodeToTheDocumentedWireBytes) {
  struct Case {
    const char* name;
    Bytes packet;
    const char* wireHex;
  };
  Bytes readRegData;
  putWord(readRegData, 0x40001000);
  // Holds both C0 and DB, so the FLASH_DATA case needs both escapes. Its checksum is 0xEF ^ C0 ^
  // DB ^ 01 ^ 02 = 0xF7, and its size 0x14 is 16 header bytes plus 4.
  const Bytes block = hexBytes("C0 DB 01 02");
  Bytes md5Data;
  for (std::uint32_t w : {0u, 16u, 0u, 0u}) putWord(md5Data, w);
  const Case cases[] = {
      {"SYNC", commandPacket(0x08, syncData()),
       "C0 00 08 24 00 00 00 00 00 07 07 12 20"
       " 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55"
       " 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 C0"},
      {"READ_REG", commandPacket(0x0A, readRegData), "C0 00 0A 04 00 00 00 00 00 00 10 00 40 C0"},
      {"FLASH_DATA with escapes",
       commandPacket(0x03, dataField(0, block.data(), block.size()),
                     checksum(block.data(), block.size())),
       "C0 00 03 14 00 F7 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 DB DC DB DD 01 "
       "02 C0"},
      {"SPI_FLASH_MD5", commandPacket(0x13, md5Data),
       "C0 00 13 10 00 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 C0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slipEncode(c.packet), hexBytes(c.wireHex)) << c.name;
    // And the decoder gives the packet back, however the bytes are split.
    for (std::size_t chunk : {1u, 3u, 1000u}) {
      auto frames = decodeAll(hexBytes(c.wireHex), chunk);
      ASSERT_EQ(frames.size(), 1u) << c.name << " chunk " << chunk;
      EXPECT_EQ(frames[0], c.packet) << c.name << " chunk " << chunk;
    }
  }
  // Two END bytes, 8 header bytes and 36 data bytes, none of them escaped.
  EXPECT_EQ(slipEncode(commandPacket(0x08, syncData())).size(), 46u);
}

TEST(EspWire, DocumentedRomRepliesDecode) {
  struct Case {
    const char* name;
    const char* wireHex;
    std::uint8_t op;
    std::uint32_t value;
    std::string payload;
  };
  // 0x20120707 is 07 07 12 20 read little-endian; the MD5 reply's size 0x24 is 32 text bytes plus
  // 4 status bytes.
  const Case cases[] = {
      {"SYNC", "C0 01 08 04 00 07 07 12 20 00 00 00 00 C0", 0x08, 0x20120707, ""},
      {"READ_REG", "C0 01 0A 04 00 83 1D F0 00 00 00 00 00 C0", 0x0A, 0x00F01D83, ""},
      {"SPI_FLASH_MD5",
       "C0 01 13 24 00 00 00 00 00 38 64 37 39 63 62 63 39 61 34 65 63 64 64 65"
       " 31 31 32 66 63 39 31 62 61 36 32 35 62 31 33 63 32 00 00 00 00 C0",
       0x13, 0, "8d79cbc9a4ecdde112fc91ba625b13c2"},
  };
  for (const Case& c : cases) {
    auto frames = decodeAll(hexBytes(c.wireHex), 5);
    ASSERT_EQ(frames.size(), 1u) << c.name;
    auto r = parseResponse(frames[0]);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->op, c.op) << c.name;
    EXPECT_EQ(r->value, c.value) << c.name;
    auto s = splitStatus(*r, 4);
    ASSERT_TRUE(s) << c.name;
    EXPECT_TRUE(s->ok) << c.name;
    EXPECT_EQ(std::string(s->payload.begin(), s->payload.end()), c.payload) << c.name;
  }
}

TEST(EspWire, ChecksumOfDataBlocks) {
  struct Case {
    Bytes block;
    std::uint8_t sum;
  };
  // 0xFF gives 0xEF ^ 0xFF = 0x10, while 1024 of them cancel in pairs back to 0xEF.
  const Case cases[] = {
      {{}, 0xEF},
      {{0xFF}, 0x10},
      {Bytes(1024, 0xFF), 0xEF},
      {hexBytes("C0 DB 01 02"), 0xF7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checksum(c.block.data(), c.block.size()), c.sum) << c.block.size() << " bytes";
  }
}

TEST(EspWire, HeaderBytesAreEscapedToo) {
  // A 0xC0-byte data field puts C0 in the size field, and a block whose
  // checksum is 0xDB puts DB in the checksum word.
  Bytes data(0xC0 - 16, 0x00);
  // 176 data bytes make a 192-byte field, which puts 0xC0 in the size byte. With the rest zero,
  // this first byte makes the checksum 0xEF ^ 0xEF ^ 0xDB = 0xDB.
  data[0] = 0xEF ^ 0xDB;
  const Bytes field = dataField(0, data.data(), data.size());
  const Bytes packet = commandPacket(0x11, field, checksum(data.data(), data.size()));
  ASSERT_EQ(packet[2], 0xC0);
  ASSERT_EQ(packet[4], 0xDB);
  const Bytes encoded = slipEncode(packet);
  // Only the framing bytes at both ends may be END.
  for (std::size_t i = 1; i + 1 < encoded.size(); ++i) ASSERT_NE(encoded[i], END) << i;
  // packet[2] follows the leading END and two header bytes, so its escape pair sits at encoded[3]
  // and encoded[4].
  EXPECT_EQ(encoded[3], ESC);
  EXPECT_EQ(encoded[4], ESC_END);
  auto frames = decodeAll(encoded, 7);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], packet);
}

TEST(EspWire, DecoderSkipsNoiseAndDropsBrokenFrames) {
  struct Case {
    const char* name;
    const char* wireHex;
    std::vector<const char*> packets;
  };
  // In the bad-escape case, DB 05 breaks the first frame and C0 C0 adds only an empty frame, so 03
  // alone survives.
  const Case cases[] = {
      // The ROM's boot text arrives before the first frame.
      {"noise before the first frame", "65 74 73 20 0D 0A C0 01 02 C0", {"01 02"}},
      {"empty frames between frames", "C0 C0 01 C0 C0 C0 02 03 C0", {"01", "02 03"}},
      {"bad escape drops that frame only", "C0 01 DB 05 02 C0 C0 03 C0", {"03"}},
      {"escape cut by C0 drops that frame", "C0 01 DB C0 04 C0", {"04"}},
      {"unterminated frame gives nothing", "C0 01 02 03", {}},
      {"escaped END and ESC", "C0 DB DC DB DD C0", {"C0 DB"}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {1u, 2u, 64u}) {
      auto frames = decodeAll(hexBytes(c.wireHex), chunk);
      ASSERT_EQ(frames.size(), c.packets.size()) << c.name << " chunk " << chunk;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i], hexBytes(c.packets[i])) << c.name << " chunk " << chunk;
      }
    }
  }
}

TEST(EspWire, DecoderDropsOverlongFramesAndRecovers) {
  Bytes wireBytes{END};
  // The last 0x11 pushes the frame past MAX_FRAME, so the frame is dropped and the decoder
  // resynchronises at the next END.
  wireBytes.insert(wireBytes.end(), SlipDecoder::MAX_FRAME + 1, 0x11);
  for (std::uint8_t b : {END, std::uint8_t{0x42}, END}) wireBytes.push_back(b);
  auto frames = decodeAll(wireBytes, 4096);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], Bytes{0x42});
}

TEST(EspWire, OnlyWellFormedResponsesAreAccepted) {
  struct Case {
    const char* name;
    const char* packetHex;
    bool accepted;
  };
  // Twelve bytes are an 8-byte header plus 4 data bytes, so only size 4 matches; seven bytes fail
  // the header length check.
  const Case cases[] = {
      {"ROM status reply", "01 0A 04 00 00 00 00 00 00 00 00 00", true},
      {"command direction", "00 0A 04 00 00 00 00 00 00 00 00 00", false},
      {"size larger than data", "01 0A 05 00 00 00 00 00 00 00 00 00", false},
      {"size smaller than data", "01 0A 03 00 00 00 00 00 00 00 00 00", false},
      {"short header", "01 0A 00 00 00 00 00", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseResponse(hexBytes(c.packetHex)).has_value(), c.accepted) << c.name;
  }
}

TEST(EspWire, StatusBytesAreTakenFromTheEnd) {
  // ROM: payload, status, error, 0, 0. Stub: payload, status, error.
  const auto rom = parseResponse(hexBytes("01 13 06 00 00 00 00 00 AA BB 01 07 00 00"));
  ASSERT_TRUE(rom);
  auto s = splitStatus(*rom, 4);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->ok);
  EXPECT_EQ(s->error, 0x07);
  EXPECT_EQ(s->payload, hexBytes("AA BB"));

  // Read as a stub reply, the last two bytes 00 00 become the status, so the reply looks
  // successful and 01 07 stays in the payload.
  auto stub = splitStatus(*rom, 2);
  ASSERT_TRUE(stub);
  EXPECT_TRUE(stub->ok);
  EXPECT_EQ(stub->payload, hexBytes("AA BB 01 07"));

  // Two data bytes parse but cannot hold four status bytes.
  const auto shortReply = parseResponse(hexBytes("01 08 02 00 00 00 00 00 00 00"));
  ASSERT_TRUE(shortReply);
  EXPECT_FALSE(splitStatus(*shortReply, 4));
}

TEST(EspWire, RomErrorTexts) {
  EXPECT_EQ(romErrorText(0x07), "invalid CRC (0x07)");
  // Codes print as two lowercase hex digits.
  EXPECT_EQ(romErrorText(0x0B), "deflate error (0x0b)");
  EXPECT_EQ(romErrorText(0x61), "ROM error 0x61");
}

}  // namespace
}  // namespace espflash::wire
