// The ESP32 ROM loader model driven with the byte sequences of the loader's
// serial protocol: the worked byte-exact examples, a compressed write checked
// by MD5, the error answers and the fault settings. SLIP and packets are
// built here with a local encoder, independent of the flasher's code.
#include "sim/esp32_rom_device.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "base/digest.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// Whitespace is skipped only between byte pairs, so each byte must be written as two adjacent hex
// digits; the device tests compare whole wire images built this way.
Bytes hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ' || text[i] == '\n') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Little-endian, as every multi-byte field of the loader protocol is: 0x400000 becomes 00 00 40
// 00.
void putWord(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes words(std::initializer_list<std::uint32_t> list) {
  Bytes out;
  for (std::uint32_t w : list) putWord(out, w);
  return out;
}

// Both ends get a C0 delimiter, and inside the frame C0 becomes DB DC and DB becomes DB DD, so a
// delimiter never appears in the payload: {C0, DB, 01} goes out as C0 DB DC DB DD 01 C0.
Bytes slip(const Bytes& packet) {
  Bytes out{0xC0};
  for (std::uint8_t b : packet) {
    if (b == 0xC0)
      out.insert(out.end(), {0xDB, 0xDC});
    else if (b == 0xDB)
      out.insert(out.end(), {0xDB, 0xDD});
    else
      out.push_back(b);
  }
  out.push_back(0xC0);
  return out;
}

// A command packet; `size` overrides the size field when given.
Bytes packet(std::uint8_t op, const Bytes& data, std::uint32_t checksum = 0, int size = -1) {
  // Header: direction byte 0 (request), opcode, 16-bit little-endian size, 32-bit checksum, then
  // the data. Overriding the size lets a test send a size field that disagrees with the data; only
  // the low 16 bits of either value are kept.
  Bytes p{0x00, op};
  const std::uint32_t n =
      size < 0 ? static_cast<std::uint32_t>(data.size()) : static_cast<std::uint32_t>(size);
  p.push_back(static_cast<std::uint8_t>(n));
  p.push_back(static_cast<std::uint8_t>(n >> 8));
  putWord(p, checksum);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// 36 bytes in all (four lead bytes and 32 × 0x55), which is why the byte-exact SYNC request
// carries size 0x24.
Bytes syncData() {
  Bytes d{0x07, 0x07, 0x12, 0x20};
  d.insert(d.end(), 32, 0x55);
  return d;
}

// A data packet (FLASH_DATA, FLASH_DEFL_DATA, MEM_DATA) with its checksum.
Bytes dataPacket(std::uint8_t op, std::uint32_t seq, const Bytes& block, int checksumDelta = 0) {
  // The checksum starts at 0xEF and XORs every block byte; only that one byte is placed in the
  // checksum word, and a non-zero checksumDelta makes it wrong on purpose. Worked: for {C0, DB,
  // 01, 02}, EF^C0=2F, ^DB=F4, ^01=F5, ^02=F7, the F7 seen in the escaped-write test.
  std::uint8_t sum = 0xEF;
  for (std::uint8_t b : block) sum ^= b;
  // The data field starts with four words: the block's length, its sequence number and two zero
  // words.
  Bytes data = words({static_cast<std::uint32_t>(block.size()), seq, 0, 0});
  data.insert(data.end(), block.begin(), block.end());
  return packet(op, data, static_cast<std::uint8_t>(sum + checksumDelta));
}

// The flash MD5 in the loader's text form; the helper itself is checked
// against the worked MD5 example below.
std::string md5Of(const std::uint8_t* data, std::size_t n) { return base::md5Hex(data, n); }

// One zlib stream at level 9.
Bytes compressed(const Bytes& image) {
  // compressBound gives a size compress2 cannot overrun; compress2 then writes the real length
  // back, and the buffer is cut to it. EXPECT rather than ASSERT, because ASSERT cannot be used in
  // a function that returns a value.
  uLongf length = compressBound(image.size());
  Bytes z(length);
  EXPECT_EQ(compress2(z.data(), &length, image.data(), image.size(), 9), Z_OK);
  z.resize(length);
  return z;
}

// A decoded reply frame. status() and error() read the first two of the four trailing status
// bytes; 0xEE stands for a reply too short to hold them. text() drops those four bytes, leaving
// the MD5 text of an SPI_FLASH_MD5 reply.
struct ReplyPacket {
  std::uint8_t direction = 0;
  std::uint8_t op = 0;
  std::uint16_t size = 0;
  std::uint32_t value = 0;
  Bytes data;
  std::uint8_t status() const { return data.size() >= 4 ? data[data.size() - 4] : 0xEE; }
  std::uint8_t error() const { return data.size() >= 4 ? data[data.size() - 3] : 0xEE; }
  std::string text() const { return std::string(data.begin(), data.end() - 4); }
};

// Splits output into SLIP frames; bytes outside frames are skipped.
std::vector<ReplyPacket> parse(const Bytes& wire) {
  // C0 both opens and closes a frame, so a run of C0s only reopens it. A frame shorter than the
  // 8-byte header still yields a default ReplyPacket, so it counts in the result.
  std::vector<ReplyPacket> out;
  bool inside = false;
  Bytes p;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    const std::uint8_t b = wire[i];
    if (b == 0xC0) {
      // An empty frame (C0 C0) is not emitted; the second C0 is taken as a new opening delimiter.
      if (inside && !p.empty()) {
        ReplyPacket r;
        if (p.size() >= 8) {
          r.direction = p[0];
          r.op = p[1];
          r.size = static_cast<std::uint16_t>(p[2] | p[3] << 8);
          r.value = static_cast<std::uint32_t>(p[4] | p[5] << 8 | p[6] << 16 |
                                               static_cast<std::uint32_t>(p[7]) << 24);
          r.data.assign(p.begin() + 8, p.end());
        }
        out.push_back(r);
        p.clear();
        inside = false;
      } else {
        inside = true;
      }
    } else if (inside) {
      // DB followed by DC decodes to C0 and by anything else to DB; a DB at the very end of the
      // wire is kept as it is.
      if (b == 0xDB && i + 1 < wire.size())
        p.push_back(wire[++i] == 0xDC ? 0xC0 : 0xDB);
      else
        p.push_back(b);
    }
  }
  return out;
}

// The test's own opcode numbers, kept separate from the device's Opcode enum so the request bytes
// do not depend on the code under test.
constexpr std::uint8_t FLASH_BEGIN = 0x02, FLASH_DATA = 0x03, FLASH_END = 0x04, MEM_BEGIN = 0x05,
                       MEM_END = 0x06, MEM_DATA = 0x07, SYNC = 0x08, WRITE_REG = 0x09,
                       READ_REG = 0x0A, SET_PARAMS = 0x0B, ATTACH = 0x0D, CHANGE_BAUD = 0x0F,
                       DEFL_BEGIN = 0x10, DEFL_DATA = 0x11, MD5 = 0x13;

class Esp32RomTest : public ::testing::Test {
 public:
  // A new device replaces the old one and starts from erased flash and the unsynced loader. The
  // default settings suppress the banner, so output holds only replies.
  void make(Esp32RomSettings s = quiet()) {
    device = std::make_unique<Esp32RomDevice>(std::move(s), now);
  }
  static Esp32RomSettings quiet() {
    Esp32RomSettings s;
    s.banner = false;
    return s;
  }

  // Bytes are delivered at the fixture's current time, so only replies with no delay appear in the
  // returned output; delayed ones need time advanced and poll() called.
  Bytes sendRaw(const Bytes& wire) {
    device->receive(wire.data(), wire.size(), now);
    return device->takeOutput();
  }
  std::vector<ReplyPacket> send(const Bytes& pkt) { return parse(sendRaw(slip(pkt))); }
  // One command that must get exactly one reply for its own opcode.
  ReplyPacket command(std::uint8_t op, const Bytes& data, std::uint32_t checksum = 0) {
    // EXPECT, not ASSERT, so the caller goes on; a missing reply becomes a default ReplyPacket
    // whose status() reads 0xEE.
    auto replies = send(packet(op, data, checksum));
    EXPECT_EQ(replies.size(), 1u) << "opcode " << int(op);
    return replies.empty() ? ReplyPacket{} : replies.front();
  }
  void expectOk(std::uint8_t op, const Bytes& data) {
    const ReplyPacket r = command(op, data);
    EXPECT_EQ(r.op, op);
    EXPECT_EQ(r.status(), 0) << "opcode " << int(op) << " error " << int(r.error());
  }
  // The loader answers one valid SYNC with eight replies. ASSERT here ends only this helper, not
  // the calling test.
  void sync() { ASSERT_EQ(send(packet(SYNC, syncData())).size(), 8u); }
  // Synced, attached and told the flash is 4 MiB.
  void prepare() {
    // ATTACH in its 8-byte form, as strictAttachLength requires, then SET_PARAMS with six words
    // whose second, 0x400000, raises the usable flash size from the 2 MiB default to 4 MiB.
    sync();
    expectOk(ATTACH, words({0, 0}));
    expectOk(SET_PARAMS, words({0, 0x400000, 0x10000, 0x1000, 0x100, 0xFFFF}));
  }
  std::string md5Reply(std::uint32_t address, std::uint32_t size) {
    // Four words: address, length and two zero words; the reply's text is the 32-character MD5.
    const ReplyPacket r = command(MD5, words({address, size, 0, 0}));
    EXPECT_EQ(r.status(), 0);
    return r.text();
  }
  // Writes `image` compressed at `offset` in blocks of `block` bytes; returns
  // the statuses of the data blocks.
  std::vector<std::uint8_t> deflateWrite(std::uint32_t offset, const Bytes& image,
                                         std::size_t block = 0x400) {
    // The packet count comes from the compressed length, but the erase size sent in BEGIN is the
    // uncompressed length rounded up to whole 4096-byte sectors: 25000 bytes become 28672
    // (0x7000), seven sectors.
    const Bytes z = compressed(image);
    const std::uint32_t packets = static_cast<std::uint32_t>((z.size() + block - 1) / block);
    const std::uint32_t rounded = static_cast<std::uint32_t>((image.size() + 4095) / 4096 * 4096);
    expectOk(DEFL_BEGIN, words({rounded, packets, static_cast<std::uint32_t>(block), offset}));
    std::vector<std::uint8_t> statuses;
    for (std::uint32_t i = 0; i < packets; ++i) {
      // Every slice is `block` bytes except the last, which holds whatever compressed bytes
      // remain.
      const Bytes slice(z.begin() + i * block, z.begin() + std::min(z.size(), (i + 1) * block));
      const auto replies = send(dataPacket(DEFL_DATA, i, slice));
      EXPECT_EQ(replies.size(), 1u);
      // 0xEE marks a block that got no reply, so that block cannot pass as OK.
      statuses.push_back(replies.empty() ? 0xEE : replies.front().status());
    }
    return statuses;
  }

  // A fixed starting time; the timing tests move it forward by hand and then call poll().
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::unique_ptr<Esp32RomDevice> device;
};

// ------------------------------------------------------------ worked examples

TEST_F(Esp32RomTest, SyncIsAnsweredEightTimesByteExact) {
  make();
  const Bytes request =
      hex("C0 00 08 24 00 00 00 00 00 07 07 12 20"
          " 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55"
          " 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 C0");
  // The local encoder is checked against the literal request first, so the same helpers can be
  // relied on in the other tests.
  ASSERT_EQ(slip(packet(SYNC, syncData())), request);
  // Direction 01, opcode 08 and size 4; the value field repeats the first four bytes of the SYNC
  // data, and the four zero data bytes mean status 0, error 0.
  const Bytes one = hex("C0 01 08 04 00 07 07 12 20 00 00 00 00 C0");
  Bytes eight;
  for (int i = 0; i < 8; ++i) eight.insert(eight.end(), one.begin(), one.end());
  EXPECT_EQ(sendRaw(request), eight);
  EXPECT_TRUE(device->synced());
}

TEST_F(Esp32RomTest, ReadRegOfTheChipMagicByteExact) {
  make();
  sync();
  // Request: READ_REG, size 4, address 0x40001000. The reply's value bytes 83 1D F0 00 are the
  // little-endian form of 0x00F01D83, the magic other tests expect.
  EXPECT_EQ(sendRaw(hex("C0 00 0A 04 00 00 00 00 00 00 10 00 40 C0")),
            hex("C0 01 0A 04 00 83 1D F0 00 00 00 00 00 C0"));
}

TEST_F(Esp32RomTest, EscapedFlashDataWritesTheUnescapedBlock) {
  make();
  prepare();
  expectOk(FLASH_BEGIN, words({4, 1, 4, 0}));
  // The checksum word F7 00 00 00 is the XOR worked through in dataPacket; C0 and DB in the block
  // arrive escaped.
  const Bytes wire =
      hex("C0 00 03 14 00 F7 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 DB DC DB DD "
          "01 02 C0");
  ASSERT_EQ(slip(dataPacket(FLASH_DATA, 0, {0xC0, 0xDB, 0x01, 0x02})), wire);
  const auto replies = parse(sendRaw(wire));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].op, FLASH_DATA);
  EXPECT_EQ(replies[0].status(), 0);
  // Only the four data bytes are programmed; the fifth byte stays 0xFF because FLASH_BEGIN erased
  // the sector without writing there.
  EXPECT_EQ(Bytes(device->flash().begin(), device->flash().begin() + 5),
            (Bytes{0xC0, 0xDB, 0x01, 0x02, 0xFF}));
}

TEST_F(Esp32RomTest, Md5OfErasedBytesIsHexTextByteExact) {
  make();
  sync();
  expectOk(ATTACH, words({0, 0}));
  // The request covers address 0, length 0x1000 of flash that was never written. The reply's size
  // field 0x24 = 36 is the 32 ASCII hex characters plus the four status bytes, with no binary
  // digest.
  EXPECT_EQ(
      sendRaw(hex("C0 00 13 10 00 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 C0")),
      hex("C0 01 13 24 00 00 00 00 00 38 64 37 39 63 62 63 39 61 34 65 63 64 64 65"
          " 31 31 32 66 63 39 31 62 61 36 32 35 62 31 33 63 32 00 00 00 00 C0"));
}

// ------------------------------------------------------------ flash writes

TEST_F(Esp32RomTest, CompressedWriteMatchesItsMd5InAnySplitAndLeavesNeighboursAlone) {
  // A pseudo-random image in which about one byte in seven is 0xC0, so the compressed stream also
  // holds bytes that need escaping.
  Bytes image(25000);
  std::uint32_t x = 12345;
  for (auto& b : image) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(
        (x >> 16) % 7 == 0 ? 0xC0 : (x >> 20));  // compressible, with C0s to escape
  }
  const std::string expected = md5Of(image.data(), image.size());
  // Split 0 sends each packet whole through deflateWrite; any other value feeds the same wire in
  // pieces of that many bytes (1 is byte by byte), so frames straddle receive() calls.
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1500}}) {
    SCOPED_TRACE(split);
    make();
    // Zeros instead of the erased 0xFF, so any byte the erase reaches can be told apart from one
    // it leaves alone.
    std::fill(device->flash().begin() + 0x9000, device->flash().begin() + 0x18000,
              0x00);  // old contents
    prepare();
    if (split != 0) {
      // Same write, the host's bytes arriving in pieces of `split` bytes.
      const Bytes z = compressed(image);
      const std::uint32_t packets = static_cast<std::uint32_t>((z.size() + 0x3FF) / 0x400);
      // 0x7000 is 25000 rounded up to whole sectors, the same erase size deflateWrite sends.
      Bytes wire = slip(packet(DEFL_BEGIN, words({0x7000, packets, 0x400, 0x10000})));
      for (std::uint32_t i = 0; i < packets; ++i) {
        const Bytes frame =
            slip(dataPacket(DEFL_DATA, i,
                            Bytes(z.begin() + i * 0x400,
                                  z.begin() + std::min<std::size_t>(z.size(), (i + 1) * 0x400))));
        wire.insert(wire.end(), frame.begin(), frame.end());
      }
      Bytes out;
      for (std::size_t i = 0; i < wire.size(); i += split) {
        const Bytes piece =
            sendRaw(Bytes(wire.begin() + i, wire.begin() + std::min(wire.size(), i + split)));
        out.insert(out.end(), piece.begin(), piece.end());
      }
      const auto replies = parse(out);
      // One reply for FLASH_DEFL_BEGIN and one for each data packet, gathered across all the
      // pieces.
      ASSERT_EQ(replies.size(), packets + 1);
      for (const auto& r : replies) EXPECT_EQ(r.status(), 0);
    } else {
      for (std::uint8_t status : deflateWrite(0x10000, image)) EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(md5Reply(0x10000, 25000), expected);
    ASSERT_EQ(device->regionsWritten().size(), 1u);
    EXPECT_EQ(device->regionsWritten()[0].offset, 0x10000u);
    EXPECT_EQ(device->regionsWritten()[0].length, 25000u);
    EXPECT_EQ(device->regionsWritten()[0].md5, expected);
    // The erase covered exactly 0x10000..0x16FFF: the NVS sectors before it
    // and the sector after it keep their old contents.
    for (std::uint32_t sector = 0x9; sector <= 0xF; ++sector)
      EXPECT_FALSE(device->sectorTouched(sector)) << sector;
    EXPECT_EQ(device->flash()[0xFFFF], 0x00);
    // 0x10000 + 25000 = 0x161A8 lies inside the last erased sector but past the data, so it reads
    // 0xFF rather than the old 0x00.
    EXPECT_EQ(device->flash()[0x10000 + 25000], 0xFF);
    // 0x17000 is the first byte after the seven erased sectors, 0x10000..0x16FFF.
    EXPECT_EQ(device->flash()[0x17000], 0x00);
    EXPECT_EQ(device->stats().sectorsErased, 7u);
  }
}

TEST_F(Esp32RomTest, PlainWriteLandsAtOffsetPlusSequenceTimesBlockSize) {
  make();
  prepare();
  // Erase size 0x1000, three packets of 0x400 at 0x8000: block n lands at 0x8000 + n × 0x400, so
  // block 2 ends at 0x8BFF and 0x8C00 is erased but never written.
  expectOk(FLASH_BEGIN, words({0x1000, 3, 0x400, 0x8000}));
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    const ReplyPacket r =
        send(dataPacket(FLASH_DATA, seq, Bytes(0x400, static_cast<std::uint8_t>(0x10 + seq))))
            .at(0);
    EXPECT_EQ(r.status(), 0);
  }
  EXPECT_EQ(device->flash()[0x8000], 0x10);
  EXPECT_EQ(device->flash()[0x8400], 0x11);
  EXPECT_EQ(device->flash()[0x8BFF], 0x12);
  EXPECT_EQ(device->flash()[0x8C00], 0xFF);
  EXPECT_EQ(device->stats().blocks, 3u);
  // The region's length is the 0xC00 bytes actually written, not the 0x1000 that were erased.
  EXPECT_EQ(device->regionsWritten().at(0).length, 0xC00u);
}

// Each case: what is done first (all answered OK), then one packet and the
// ROM error it must get, and whether the flash must be left as it was.
TEST_F(Esp32RomTest, ErrorAnswers) {
  // The error codes below match the header's constants: 0x05 invalid, 0x06 failed, 0x07 checksum,
  // 0x08 flash write, 0x09 flash read, 0x0B deflate.
  struct Case {
    const char* name;
    std::function<void(Esp32RomTest&)> setup;
    std::function<Bytes()> request;
    std::uint8_t error;
  };
  // Returns a setup step that opens a plain write session of 0x400-byte blocks.
  auto begin = [](std::uint32_t size, std::uint32_t packets, std::uint32_t offset) {
    return [=](Esp32RomTest& t) { t.expectOk(FLASH_BEGIN, words({size, packets, 0x400, offset})); };
  };
  // The same for a compressed session at offset 0.
  auto deflBegin = [](std::uint32_t size, std::uint32_t packets) {
    return [=](Esp32RomTest& t) { t.expectOk(DEFL_BEGIN, words({size, packets, 0x400, 0})); };
  };
  auto nothing = [](Esp32RomTest&) {};
  const Bytes block(0x400, 0x5A);
  const Case cases[] = {
      {"size field disagrees with the data", nothing,
       [] { return packet(READ_REG, words({0x40001000}), 0, 8); }, 0x05},
      {"READ_REG of 8 bytes", nothing,
       [] {
         return packet(READ_REG, words({0x40001000, 0}));
       },
       0x05},
      {"SPI_ATTACH in the stub's 4-byte form", nothing, [] { return packet(ATTACH, words({0})); },
       0x05},
      {"SPI_SET_PARAMS short", nothing,
       [] {
         return packet(SET_PARAMS, words({0, 0x400000}));
       },
       0x05},
      {"stub-only ERASE_FLASH", nothing, [] { return packet(0xD0, {}); }, 0x05},
      {"GET_SECURITY_INFO", nothing, [] { return packet(0x14, {}); }, 0x05},
      {"SYNC with a wrong pattern after sync", nothing,
       [] { return packet(SYNC, Bytes(36, 0x55)); }, 0x05},
      {"CHANGE_BAUDRATE to 0", nothing,
       [] {
         return packet(CHANGE_BAUD, words({0, 0}));
       },
       0x05},
      {"FLASH_BEGIN of 20 bytes", nothing,
       [] {
         return packet(FLASH_BEGIN, words({0x1000, 1, 0x400, 0, 0}));
       },
       0x05},
      {"FLASH_BEGIN past the flash", nothing,
       [] {
         // 0x3FF000 + 0x2000 ends past the 4 MiB set by prepare(), so the ROM refuses it with
         // FAILED rather than INVALID.
         return packet(FLASH_BEGIN, words({0x2000, 1, 0x400, 0x3FF000}));
       },
       0x06},
      {"FLASH_DATA without FLASH_BEGIN", nothing, [=] { return dataPacket(FLASH_DATA, 0, block); },
       0x05},
      {"FLASH_DATA with a bad checksum", begin(0x1000, 4, 0),
       [=] { return dataPacket(FLASH_DATA, 0, block, 1); }, 0x07},
      {"FLASH_DATA skipping a sequence number", begin(0x1000, 4, 0),
       [=] { return dataPacket(FLASH_DATA, 1, block); }, 0x05},
      {"FLASH_DATA beyond the announced packets", begin(0x1000, 0, 0),
       [=] { return dataPacket(FLASH_DATA, 0, block); }, 0x05},
      {"FLASH_DATA larger than the block size", begin(0x1000, 1, 0),
       [] { return dataPacket(FLASH_DATA, 0, Bytes(0x401, 1)); }, 0x05},
      {"FLASH_DATA length word disagreeing", begin(0x1000, 1, 0),
       [=] {
         // The header takes 8 bytes, so p[8] is the first byte of the data field, the low byte of
         // the block's length word.
         Bytes p = dataPacket(FLASH_DATA, 0, block);
         p[8] = 0xFF;  // length word low byte
         return p;
       },
       0x05},
      {"FLASH_DATA over flash that was not erased", begin(0, 1, 0x1000),
       [=] { return dataPacket(FLASH_DATA, 0, block); }, 0x08},
      {"FLASH_DEFL_DATA that is not zlib", deflBegin(0x1000, 1),
       [] { return dataPacket(DEFL_DATA, 0, Bytes(64, 0x42)); }, 0x0B},
      {"FLASH_DEFL_DATA inflating beyond the erase size", deflBegin(0x1000, 1),
       [] { return dataPacket(DEFL_DATA, 0, compressed(Bytes(0x1001, 0x00))); }, 0x0B},
      {"FLASH_DEFL_DATA into a plain session", begin(0x1000, 1, 0),
       [] { return dataPacket(DEFL_DATA, 0, {0x78}); }, 0x05},
      {"SPI_FLASH_MD5 past the flash", nothing,
       [] {
         // 0x3FFFF0 + 0x20 runs past the 4 MiB end, answered as a flash read error.
         return packet(MD5, words({0x3FFFF0, 0x20, 0, 0}));
       },
       0x09},
      {"FLASH_END of 8 bytes", nothing,
       [] {
         return packet(FLASH_END, words({0, 0}));
       },
       0x05},
      {"MEM_DATA with a bad checksum",
       [](Esp32RomTest& t) {
         // Sixteen bytes in one packet of 16 bytes, loaded at 0x3FFB0000.
         t.expectOk(MEM_BEGIN, words({16, 1, 16, 0x3FFB0000}));
       },
       [] { return dataPacket(MEM_DATA, 0, Bytes(16, 1), 3); }, 0x07},
  };
  // Each case gets a new device, so no state from an earlier case reaches the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    device->flash()[0x1000] = 0x00;  // programmed data the "not erased" case runs into
    prepare();
    c.setup(*this);
    const Bytes before = device->flash();
    const auto replies = send(c.request());
    ASSERT_EQ(replies.size(), 1u);
    // Status 1 marks a failure, and the size field 4 shows that the reply carries only the status
    // bytes.
    EXPECT_EQ(replies[0].status(), 1);
    EXPECT_EQ(replies[0].error(), c.error);
    EXPECT_EQ(replies[0].size, 4);
    // A flash write error or a deflate error can come after some bytes were already programmed, so
    // those two are not held to an unchanged flash.
    if (c.error != 0x08 && c.error != 0x0B) {
      EXPECT_TRUE(device->flash() == before);
    }
  }
}

// A block refused for its checksum does not move the expected sequence number on: sequence 0 is
// accepted when sent again, then sequence 1, whose last byte lands at 0x7FF.
TEST_F(Esp32RomTest, BlockWithBadChecksumMayBeSentAgain) {
  make();
  prepare();
  expectOk(FLASH_BEGIN, words({0x800, 2, 0x400, 0}));
  EXPECT_EQ(send(dataPacket(FLASH_DATA, 0, Bytes(0x400, 0x01), 5)).at(0).error(), 0x07);
  EXPECT_EQ(send(dataPacket(FLASH_DATA, 0, Bytes(0x400, 0x01))).at(0).status(), 0);
  EXPECT_EQ(send(dataPacket(FLASH_DATA, 1, Bytes(0x400, 0x02))).at(0).status(), 0);
  EXPECT_EQ(device->flash()[0x7FF], 0x02);
}

TEST_F(Esp32RomTest, FlashSizeLimitFollowsSetParams) {
  Esp32RomSettings s = quiet();
  make(s);
  sync();
  // Before anything else, flash commands need SPI_ATTACH.
  EXPECT_EQ(command(FLASH_BEGIN, words({0x1000, 0, 0x400, 0})).error(), 0x06);
  EXPECT_EQ(command(MD5, words({0, 16, 0, 0})).error(), 0x06);
  expectOk(ATTACH, words({0, 0}));
  // Until SPI_SET_PARAMS the loader assumes 2 MiB.
  EXPECT_EQ(command(MD5, words({0x1FFFF0, 0x20, 0, 0})).error(), 0x09);
  EXPECT_EQ(command(FLASH_BEGIN, words({0x1000, 0, 0x400, 0x200000})).error(), 0x06);
  expectOk(SET_PARAMS, words({0, 0x400000, 0x10000, 0x1000, 0x100, 0xFFFF}));
  expectOk(FLASH_BEGIN, words({0x1000, 0, 0x400, 0x200000}));
  // Once the limit is 4 MiB, the same range reads back as 32 erased bytes.
  EXPECT_EQ(md5Reply(0x1FFFF0, 0x20), md5Of(Bytes(0x20, 0xFF).data(), 0x20));
  // Without the strict limit, only the flash array bounds count.
  s.strictFlashSize = false;
  s.strictAttachLength = false;
  make(s);
  sync();
  expectOk(ATTACH, words({0}));
  expectOk(FLASH_BEGIN, words({0x1000, 0, 0x400, 0x300000}));
}

// ------------------------------------------------------------ registers

TEST_F(Esp32RomTest, RegistersDescribeTheChipAtBothEfuseBases) {
  Esp32RomSettings s = quiet();
  s.efuse = EfuseProfile::v3();
  make(s);
  sync();
  auto reg = [this](std::uint32_t address) { return command(READ_REG, words({address})).value; };
  // Both eFuse bases return the same seven profile words.
  for (std::uint32_t base : {0x3FF5A000u, 0x6001A000u}) {
    for (std::uint32_t n = 0; n < 7; ++n)
      EXPECT_EQ(reg(base + 4 * n), s.efuse.words[n]) << std::hex << base << " " << n;
  }
  EXPECT_EQ(reg(0x3FF5A00C), 0x0000A200u);
  // The v3 profile sets bit 31 of the date register: 0x16042000 | 0x80000000 = 0x96042000.
  EXPECT_EQ(reg(0x3FF6607C), 0x96042000u);
  EXPECT_EQ(reg(0x60000078), 0x15122500u);
  // 40,000,000 / 115200 = 347.2, kept as 347.
  EXPECT_EQ(reg(0x3FF40014), 347u);  // 40 MHz crystal at 115200
  // An address the model does not know reads as 0.
  EXPECT_EQ(reg(0x12345678), 0u);

  // WRITE_REG keeps the unmasked bits.
  expectOk(WRITE_REG, words({0x3FF00010, 0xABCD1234, 0x0000FFFF, 0}));
  EXPECT_EQ(reg(0x3FF00010), 0x00001234u);
  expectOk(WRITE_REG, words({0x3FF00010, 0xFFFF0000, 0xFF000000, 0}));
  EXPECT_EQ(reg(0x3FF00010), 0xFF001234u);
}

TEST_F(Esp32RomTest, EfuseProfilesCarryMacAndItsCrc) {
  EXPECT_EQ(EfuseProfile::v1().mac(),
            (std::array<std::uint8_t, 6>{0x24, 0x0a, 0xc4, 0x12, 0x34, 0x56}));
  // The MAC's CRC-8 sits in bits 16..23 of word 2.
  EXPECT_EQ(EfuseProfile::v1().words[2] >> 16 & 0xFF, 0xF5u);
  struct Case {
    std::array<std::uint8_t, 6> mac;
    std::uint32_t w1;
    std::uint8_t crc;
  };
  const Case cases[] = {
      {{0x94, 0xb9, 0x7e, 0x5a, 0x6e, 0x58}, 0x7E5A6E58, 0xE2},
      {{0x30, 0xae, 0xa4, 0x53, 0xdc, 0xb1}, 0xA453DCB1, 0x3D},
      {{0x24, 0x0a, 0xc4, 0x12, 0x34, 0x56}, 0xC4123456, 0xF5},
  };
  for (const Case& c : cases) {
    const EfuseProfile p = EfuseProfile::v1().withMac(c.mac);
    // Word 1 holds the last four MAC bytes, first byte highest: 7e 5a 6e 58 gives 0x7E5A6E58.
    EXPECT_EQ(p.words[1], c.w1);
    EXPECT_EQ(p.words[2] >> 16 & 0xFF, c.crc);
    EXPECT_EQ(p.mac(), c.mac);
  }
  // The single-core profile sets bit 0 of word 3, and the no-Bluetooth profile sets bit 1.
  EXPECT_EQ(EfuseProfile::singleCore().words[3] & 0x1, 0x1u);
  EXPECT_EQ(EfuseProfile::noBluetooth().words[3] & 0x2, 0x2u);
}

// ------------------------------------------------------------ link and state

TEST_F(Esp32RomTest, ChangeBaudrateAnswersAtTheOldRateThenMovesTheLink) {
  Esp32RomSettings s = quiet();
  // Fields in declaration order: a Delay fault on the first CHANGE_BAUDRATE (occurrence 0), byte
  // index 1 (unused by Delay), held for 40 ms.
  s.replyFaults.push_back({ReplyFault::Kind::Delay, CHANGE_BAUD, 0, 1, milliseconds(40)});
  make(s);
  sync();
  EXPECT_EQ(device->requestedBaudrate(), 0);
  EXPECT_TRUE(sendRaw(slip(packet(CHANGE_BAUD, words({921600, 0})))).empty());
  // The link rate only moves once the reply has been sent at the old rate.
  EXPECT_EQ(device->requestedBaudrate(), 0);  // the reply has not gone out yet
  now += milliseconds(40);
  device->poll(now);
  const auto replies = parse(device->takeOutput());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status(), 0);
  EXPECT_EQ(device->requestedBaudrate(), 921600);
  // The clock divider follows the new rate: 40,000,000 / 921600 = 43.4, kept as 43.
  EXPECT_EQ(command(READ_REG, words({0x3FF40014})).value, 43u);
  EXPECT_TRUE(device->warnings().empty());

  // A non-zero second word is accepted but recorded in warnings().
  expectOk(CHANGE_BAUD, words({460800, 115200}));  // the stub's form: accepted, noted
  EXPECT_EQ(device->requestedBaudrate(), 460800);
  EXPECT_EQ(device->warnings().size(), 1u);

  // A reset brings the chip (and so the link) back to 115200, unsynced.
  device->resetToLoader(now);
  // A reset after a change reports 115200 again, not the 0 of a link that never changed.
  EXPECT_EQ(device->requestedBaudrate(), 115200);
  EXPECT_EQ(device->baud(), 115200);
  EXPECT_FALSE(device->synced());
}

TEST_F(Esp32RomTest, BeforeSyncOnlyAValidSyncIsHeard) {
  Esp32RomSettings s = quiet();
  // Overrides quiet(), so the banner is output as the device is constructed.
  s.banner = true;
  make(s);
  const Bytes banner = device->takeOutput();
  EXPECT_NE(std::string(banner.begin(), banner.end()).find("waiting for download"),
            std::string::npos);
  // Before sync the loader hears only a valid SYNC: this READ_REG, a SYNC whose four lead bytes
  // are wrong, and a SYNC whose size field says 35 all go unanswered.
  EXPECT_TRUE(sendRaw(slip(packet(READ_REG, words({0x40001000})))).empty());
  EXPECT_TRUE(sendRaw(slip(packet(SYNC, Bytes(36, 0x55)))).empty());
  EXPECT_TRUE(sendRaw(slip(packet(SYNC, syncData(), 0, 35))).empty());
  EXPECT_FALSE(device->synced());
  // Ignored packets are still listed in commands(), flagged beforeSync.
  EXPECT_EQ(device->commands().size(), 3u);
  EXPECT_TRUE(device->commands()[0].beforeSync);
  sync();
  EXPECT_EQ(command(READ_REG, words({0x40001000})).value, 0x00F01D83u);
}

TEST_F(Esp32RomTest, SlipDecoderDropsBrokenFramesAndRecovers) {
  make();
  sync();
  const Bytes good = slip(packet(READ_REG, words({0x40001000})));
  struct Case {
    const char* name;
    Bytes before;
  };
  // Each broken input comes just before a good READ_REG frame, which must still get its one reply:
  // the decoder has to resynchronise on the next C0.
  const Case cases[] = {
      {"noise outside frames", {0x00, 0x55, 0xDB, 0xFF, 'h', 'i'}},
      {"empty frames", {0xC0, 0xC0, 0xC0}},
      {"bad escape", {0xC0, 0x00, 0x0A, 0xDB, 0x01, 0x00, 0xC0}},
      {"reply-direction packet", slip({0x01, 0x0A, 0x04, 0x00, 0, 0, 0, 0, 0, 0x10, 0, 0x40})},
      {"packet shorter than a header", slip({0x00, 0x0A, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(sendRaw(c.before).empty());
    const auto replies = parse(sendRaw(good));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value, 0x00F01D83u);
  }
}

TEST_F(Esp32RomTest, FlashEndAndResetsChangeWhoAnswers) {
  Esp32RomSettings s = quiet();
  s.appBanner = "app running\r\n";
  make(s);
  prepare();
  expectOk(FLASH_BEGIN, words({0x1000, 1, 0x400, 0x1000}));
  ASSERT_EQ(send(dataPacket(FLASH_DATA, 0, Bytes(0x400, 0x3C))).at(0).status(), 0);
  // FLASH_END is answered, then the application runs and the loader is gone.
  expectOk(FLASH_END, words({0}));
  EXPECT_EQ(device->state(), Esp32RomDevice::State::Application);
  EXPECT_TRUE(sendRaw(slip(packet(SYNC, syncData()))).empty());

  // The reset returns to the unsynced loader and clears the attach; the flash keeps its contents.
  device->resetToLoader(now);
  EXPECT_EQ(device->state(), Esp32RomDevice::State::Loader);
  EXPECT_FALSE(device->attached());
  sync();
  expectOk(ATTACH, words({0, 0}));
  EXPECT_EQ(device->flash()[0x1000], 0x3C);  // flash survives resets

  device->resetToApp(now);
  // resetToApp prints the application banner set in the settings, with nothing else before or
  // after it.
  EXPECT_EQ(device->takeOutput(),
            (Bytes{'a', 'p', 'p', ' ', 'r', 'u', 'n', 'n', 'i', 'n', 'g', '\r', '\n'}));
  EXPECT_TRUE(sendRaw(slip(packet(SYNC, syncData()))).empty());
}

// ------------------------------------------------------------ faults

TEST_F(Esp32RomTest, ReplyFaultsHitTheChosenCommandOnly) {
  const Bytes readMagic = packet(READ_REG, words({0x40001000}));
  struct Case {
    const char* name;
    ReplyFault fault;
    std::function<void(const std::vector<ReplyPacket>&)> check;
  };
  // Faults with an opcode count only that opcode's commands: occurrence 1 is the second READ_REG.
  // Without one they count every acted command, SYNC included, so occurrence 2 is again the second
  // READ_REG.
  const Case cases[] = {
      {"drop",
       {ReplyFault::Kind::Drop, READ_REG, 1},
       [](const auto& r) { EXPECT_TRUE(r.empty()); }},
      {"corrupt the opcode",
       {ReplyFault::Kind::Corrupt, READ_REG, 1, 1},
       [](const auto& r) {
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0].op, READ_REG ^ 0xFF);
       }},
      {"stale reply first",
       {ReplyFault::Kind::Stale, READ_REG, 1},
       [](const auto& r) {
         ASSERT_EQ(r.size(), 2u);
         EXPECT_NE(r[0].op, READ_REG);
         EXPECT_EQ(r[1].op, READ_REG);
         EXPECT_EQ(r[1].value, 0x00F01D83u);
       }},
      {"any opcode, by position",
       {ReplyFault::Kind::Drop, std::nullopt, 2},
       [](const auto& r) { EXPECT_TRUE(r.empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Esp32RomSettings s = quiet();
    s.replyFaults = {c.fault};
    make(s);
    sync();                                 // command 0 (SYNC)
    EXPECT_EQ(send(readMagic).size(), 1u);  // command 1, READ_REG 0
    c.check(send(readMagic));               // command 2, READ_REG 1
    EXPECT_EQ(send(readMagic).size(), 1u);  // command 3, READ_REG 2
  }
}

TEST_F(Esp32RomTest, DroppedRepliesAreNumberedOverEveryPacketHeard) {
  Esp32RomSettings s = quiet();
  // Unlike replyFaults, these numbers start at 1 and count every packet heard, including those
  // before sync.
  s.dropReplies = {1, 4};
  make(s);
  const Bytes readMagic = packet(READ_REG, words({0x40001000}));
  EXPECT_TRUE(send(readMagic).empty());                      // 1: before sync, unanswered anyway
  sync();                                                    // 2
  EXPECT_EQ(send(readMagic).size(), 1u);                     // 3
  // The fourth packet's reply is lost, yet the attach still takes effect.
  EXPECT_TRUE(send(packet(ATTACH, words({0, 0}))).empty());  // 4: lost, but acted on
  EXPECT_TRUE(device->attached());
  EXPECT_EQ(send(readMagic).size(), 1u);  // 5
  EXPECT_EQ(device->commands().size(), 5u);
}

TEST_F(Esp32RomTest, DelayedRepliesKeepTheirOrder) {
  Esp32RomSettings s = quiet();
  // The delay holds the ATTACH reply and everything queued after it, so the READ_REG reply waits
  // behind it.
  s.replyFaults = {{ReplyFault::Kind::Delay, ATTACH, 0, 1, milliseconds(100)}};
  make(s);
  sync();
  EXPECT_TRUE(sendRaw(slip(packet(ATTACH, words({0, 0})))).empty());
  EXPECT_TRUE(sendRaw(slip(packet(READ_REG, words({0x40001000})))).empty());
  now += milliseconds(99);
  device->poll(now);
  // At 99 ms nothing is out; at 100 ms both replies come, still in order.
  EXPECT_FALSE(device->hasOutput());
  now += milliseconds(1);
  device->poll(now);
  const auto replies = parse(device->takeOutput());
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].op, ATTACH);
  EXPECT_EQ(replies[1].op, READ_REG);
}

TEST_F(Esp32RomTest, EraseTimeHoldsTheBeginReply) {
  Esp32RomSettings s = quiet();
  s.eraseTimePerSector = milliseconds(10);
  make(s);
  prepare();
  EXPECT_TRUE(
      sendRaw(slip(packet(FLASH_BEGIN, words({0x3001, 0, 0x400, 0x1000})))).empty());  // 4 sectors
  now += milliseconds(39);
  device->poll(now);
  EXPECT_FALSE(device->hasOutput());
  now += milliseconds(1);
  device->poll(now);
  EXPECT_EQ(parse(device->takeOutput()).size(), 1u);
}

TEST_F(Esp32RomTest, SyncFaults) {
  Esp32RomSettings s = quiet();
  // The first two valid SYNCs go unanswered and the third gets all eight replies; with refuseSync
  // none is ever answered and the device stays unsynced.
  s.ignoreSyncs = 2;
  make(s);
  EXPECT_TRUE(send(packet(SYNC, syncData())).empty());
  EXPECT_TRUE(send(packet(SYNC, syncData())).empty());
  EXPECT_EQ(send(packet(SYNC, syncData())).size(), 8u);

  s.refuseSync = true;
  make(s);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(send(packet(SYNC, syncData())).empty());
  EXPECT_FALSE(device->synced());
}

TEST_F(Esp32RomTest, NoiseAndJunkValuesLeaveTheRepliesReadable) {
  Esp32RomSettings s = quiet();
  s.noiseBetweenFrames = true;
  s.junkValue = true;
  make(s);
  const Bytes wire = sendRaw(slip(packet(SYNC, syncData())));
  // Noise comes before each reply frame, so the wire does not start with C0; parse() skips it, and
  // all eight frames are still found.
  EXPECT_NE(wire.front(), 0xC0);  // noise first
  EXPECT_EQ(parse(wire).size(), 8u);
  // READ_REG keeps its real value under junkValue; ATTACH replies carry random values, and ORing
  // four of them makes an all-zero result unlikely.
  EXPECT_EQ(command(READ_REG, words({0x40001000})).value, 0x00F01D83u);
  std::uint32_t junk = 0;
  for (int i = 0; i < 4; ++i) junk |= command(ATTACH, words({0, 0})).value;
  EXPECT_NE(junk, 0u);
}

TEST_F(Esp32RomTest, FlippedFlashByteShowsOnlyInTheMd5) {
  Esp32RomSettings s = quiet();
  s.flipFlashByteAt = 0x10123;
  make(s);
  prepare();
  const Bytes image(8192, 0x77);
  for (std::uint8_t status : deflateWrite(0x10000, image)) EXPECT_EQ(status, 0);
  // Every block reports status 0, yet the MD5 of the region differs, and the byte at 0x10123 holds
  // 0x76 where the image had 0x77.
  EXPECT_NE(md5Reply(0x10000, 8192), md5Of(image.data(), image.size()));
  EXPECT_EQ(device->flash()[0x10123], 0x76);
}

TEST_F(Esp32RomTest, SilentDeviceStillActs) {
  Esp32RomSettings s = quiet();
  s.silent = true;
  make(s);
  // Nothing is sent, but the SYNC still acts and the device counts as synced.
  EXPECT_TRUE(sendRaw(slip(packet(SYNC, syncData()))).empty());
  EXPECT_TRUE(device->synced());
}

TEST_F(Esp32RomTest, MemEndWithExecuteRunsRamCodeAndGoesQuiet) {
  make();
  sync();
  expectOk(MEM_BEGIN, words({16, 1, 16, 0x3FFB0000}));
  ASSERT_EQ(send(dataPacket(MEM_DATA, 0, Bytes(16, 0x11))).at(0).status(), 0);
  // MEM_END with the words {0, 0x3FFB0000} leaves the loader for RamCode, after which even a SYNC
  // gets no reply.
  expectOk(MEM_END, words({0, 0x3FFB0000}));
  EXPECT_EQ(device->state(), Esp32RomDevice::State::RamCode);
  EXPECT_TRUE(send(packet(SYNC, syncData())).empty());
}

}  // namespace
}  // namespace sim
