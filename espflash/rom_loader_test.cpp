// The loader conversation against a scripted peer on a pseudo-terminal: the
// peer answers each command as the test says (noise, split replies, stale
// replies, error statuses, silence).
#include "espflash/rom_loader.h"

#include "espflash/chips.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "espflash/testing/test_support.h"
#include "proto/testing/pty_pair.h"

namespace espflash {
namespace {

using wire::Bytes;
using namespace std::chrono_literals;

// Status 0 and error 0 by default; a refusal is built by passing status 1 and an error code.
Bytes reply(std::uint8_t op, std::uint32_t value = 0, const Bytes& payload = {},
            std::uint8_t status = 0, std::uint8_t error = 0) {
  return testing::romReply(op, value, payload, status, error);
}

// Joins byte strings in order, so noise and a real reply can go out in one write.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Plays the chip: decodes the host's packets and writes what `script`
// returns for each (wire bytes; written one byte at a time when `dribble`).
class ScriptedPeer {
 public:
  using Script = std::function<Bytes(const Bytes& packet)>;

  // thread_ is declared last, so it starts only after pty_, script_ and dribble_ are built, and
  // loop() sees them ready.
  explicit ScriptedPeer(Script script, bool dribble = false)
      : script_(std::move(script)), dribble_(dribble), thread_([this] { loop(); }) {}
  // loop() sees stop_ once its current 10 ms read returns, so the join waits at most about one
  // read slice plus any script call in progress.
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
  }
  const std::string& path() const { return pty_.slavePath; }
  // Returns a copy under the lock, since the peer thread may still be appending.
  std::vector<Bytes> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  void send(const Bytes& bytes) { pty_.writeMaster(bytes); }

 private:
  void loop() {
    wire::SlipDecoder decoder;
    while (!stop_) {
      auto bytes = pty_.readMaster(4096, 10ms);
      std::vector<Bytes> frames;
      decoder.feed(bytes.data(), bytes.size(), frames);
      for (const Bytes& f : frames) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          packets_.push_back(f);
        }
        // The script runs on the peer thread and gets each decoded packet, header included. As the
        // scripts read it, p[1] is the opcode and the first data word starts at byte 8.
        const Bytes out = script_(f);
        if (!dribble_) {
          pty_.writeMaster(out);
          continue;
        }
        // One write per byte exercises the loader's decoder on replies split across many reads.
        for (std::uint8_t b : out) pty_.writeMaster(Bytes{b});
      }
    }
  }

  trov::testing::PtyPair pty_;
  Script script_;
  bool dribble_;
  std::mutex mutex_;
  std::vector<Bytes> packets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Settings quick() { return testing::quickSettings(20ms, 300ms); }

// A ROM that answers SYNC eight times and READ_REG with the address + 1.
Bytes plainRom(const Bytes& p) {
  // SYNC gets eight copies in one write, which connect() must drain before the first command.
  if (p[1] == 0x08) {
    Bytes out;
    for (int i = 0; i < 8; ++i) {
      const Bytes r = reply(0x08, 0x20120707);
      out.insert(out.end(), r.begin(), r.end());
    }
    return out;
  }
  // READ_REG returns the address word plus one, so a test can tell which request a reply answers.
  if (p[1] == 0x0A) return reply(0x0A, wire::getWord(&p[8]) + 1);
  // Any other opcode gets a plain success reply with value 0.
  return reply(p[1]);
}

TEST(EspRomLoader, ConnectsThroughNoiseAndMatchesRepliesToTheirCommand) {
  struct Case {
    const char* name;
    bool dribble;
  };
  // The same script runs with whole writes and with byte-by-byte writes.
  for (const Case& c : {Case{"whole replies", false}, Case{"one byte at a time", true}}) {
    std::atomic<int> regReads{0};
    ScriptedPeer peer(
        [&](const Bytes& p) -> Bytes {
          // Only the first READ_REG reply comes with noise. The counter is updated on the peer
          // thread, hence atomic.
          if (p[1] == 0x0A && regReads++ == 0) {
            // Boot text, a stray packet of another command, a corrupted
            // frame, then the answer.
            const std::string text = "rst:0x1 (POWERON_RESET)\r\n";
            return concat({Bytes(text.begin(), text.end()), reply(0x0D, 0xDEAD),
                           Bytes{0xC0, 0x01, 0xDB, 0x00, 0xC0}, plainRom(p)});
          }
          return plainRom(p);
        },
        c.dribble);
    // This text is on the line before connect(). It must not cost a SYNC exchange, since the
    // expected output has no marks.
    peer.send(Bytes{'w', 'a', 'i', 't', 'i', 'n', 'g', '\r', '\n'});
    trov::SerialPort port(peer.path(), 115200);
    const Settings s = quick();
    std::ostringstream out;
    RomLoader loader(port, s, out);
    loader.connect(1);
    EXPECT_EQ(out.str(), "Connecting...\n") << c.name;
    // Two reads in a row: if a stray or leftover reply were matched, the second read would get the
    // wrong value.
    EXPECT_EQ(loader.readReg(0x40001000), 0x40001001u) << c.name;
    EXPECT_EQ(loader.readReg(0x3FF5A004), 0x3FF5A005u) << c.name;
  }
}

TEST(EspRomLoader, SyncRetriesPrintTheirMarks) {
  struct Case {
    int ignoredSyncs;
    const char* output;
    bool connects;
  };
  // Each ignored SYNC costs one exchange and one mark. Two ignored give two extra dots. Five
  // ignored use up the first try, so the slow try answers at once and prints no '_'. Ten ignored
  // exhaust both tries of the single attempt.
  const Case cases[] = {
      {0, "Connecting...\n", true},
      {2, "Connecting.....\n", true},
      {5, "Connecting........\n", true},  // the second try's first exchange answers
      {10, "Connecting........_____\n", false},
  };
  for (const Case& c : cases) {
    std::atomic<int> syncs{0};
    ScriptedPeer peer([&](const Bytes& p) -> Bytes {
      // An empty reply means silence for that SYNC.
      if (p[1] == 0x08 && syncs++ < c.ignoredSyncs) return {};
      return plainRom(p);
    });
    trov::SerialPort port(peer.path(), 115200);
    const Settings s = quick();
    std::ostringstream out;
    RomLoader loader(port, s, out);
    if (c.connects) {
      EXPECT_NO_THROW(loader.connect(1)) << c.ignoredSyncs;
    } else {
      try {
        loader.connect(1);
        ADD_FAILURE() << "connected";
      } catch (const Error& e) {
        // The peer never writes, so no byte is heard and the silent-line text is chosen.
        EXPECT_STREQ(e.what(), "Failed to connect to Espressif device: No serial data received.");
      }
    }
    EXPECT_EQ(out.str(), c.output) << c.ignoredSyncs;
    // Every SYNC sent reaches the peer: ignoredSyncs + 1 on success, and all ten of one attempt on
    // failure.
    EXPECT_EQ(syncs.load(), c.connects ? c.ignoredSyncs + 1 : 10);
  }
}

TEST(EspRomLoader, AttemptsRepeatBothTriesAndNameGarbageAsTheReason) {
  std::atomic<int> syncs{0};
  ScriptedPeer peer([&](const Bytes& p) -> Bytes {
    ++syncs;
    // Bytes arrive but never form a matching SYNC reply, so heardAnything_ turns true and the
    // garbage text is chosen.
    return Bytes{0xC0, 0x01, 0x08, 0x09, 0xC0};  // not a reply
  });
  trov::SerialPort port(peer.path(), 115200);
  const Settings s = quick();
  std::ostringstream out;
  RomLoader loader(port, s, out);
  try {
    loader.connect(2);
    ADD_FAILURE() << "connected";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid head of packet"), std::string::npos) << e.what();
  }
  // Two attempts times two tries times five exchanges give 20 SYNCs, with one "....." and one
  // "_____" per attempt.
  EXPECT_EQ(syncs.load(), 20);
  EXPECT_EQ(out.str(),
            "Connecting..."
            "....._____"
            "....._____"
            "\n");
}

TEST(EspRomLoader, ErrorStatusesAndSilenceBecomeErrors) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> attachReply;
    const char* message;
  };
  // The cases are two refusals whose text comes from the error code, silence, and a frame with one
  // data byte, too short for the status bytes.
  const Case cases[] = {
      {"ROM refuses", [](const Bytes&) { return reply(0x0D, 0, {}, 1, 0x05); },
       "The ESP32 ROM loader refused SPI_ATTACH: invalid message (0x05)"},
      {"unknown code", [](const Bytes&) { return reply(0x0D, 0, {}, 1, 0x63); },
       "The ESP32 ROM loader refused SPI_ATTACH: ROM error 0x63"},
      {"silence", [](const Bytes&) { return Bytes{}; },
       "Timed out waiting for the reply to SPI_ATTACH"},
      {"reply without status bytes",
       [](const Bytes&) {
         return wire::slipEncode({0x01, 0x0D, 0x01, 0x00, 0, 0, 0, 0, 0x00});
       },
       "Malformed reply to SPI_ATTACH"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(
        [&](const Bytes& p) { return p[1] == 0x0D ? c.attachReply(p) : plainRom(p); });
    trov::SerialPort port(peer.path(), 115200);
    const Settings s = quick();
    std::ostringstream out;
    RomLoader loader(port, s, out);
    loader.connect(1);
    const auto start = std::chrono::steady_clock::now();
    try {
      loader.spiAttach();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Error& e) {
      // The test uses find rather than equality because silence sends SPI_ATTACH twice, and its
      // message then gains the second-loss suffix.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
    // Each failure must come within 2 s, even the silent case that waits out two timeouts.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
  }
}

TEST(EspRomLoader, BlockWithBadChecksumIsSentAgainWithTheSameSequence) {
  struct Case {
    int badChecksums;
    bool succeeds;
  };
  // Zero or two bad checksums end in success; three use up every send the quick settings allow, as
  // the min(..., 3) below assumes.
  for (const Case& c : {Case{0, true}, Case{2, true}, Case{3, false}}) {
    std::atomic<int> dataPackets{0};
    ScriptedPeer peer([&](const Bytes& p) -> Bytes {
      if (p[1] == 0x11 && dataPackets++ < c.badChecksums) return reply(0x11, 0, {}, 1, 0x07);
      return plainRom(p);
    });
    trov::SerialPort port(peer.path(), 115200);
    const Settings s = quick();
    std::ostringstream out;
    RomLoader loader(port, s, out);
    loader.connect(1);
    // 0xC0 and 0xDB make SLIP escape bytes inside the block, so framing and decoding are exercised
    // in both directions.
    const Bytes block{0xC0, 0xDB, 0x01, 0x02};
    if (c.succeeds) {
      EXPECT_NO_THROW(loader.flashDeflData(block.data(), block.size(), 7, 300ms));
    } else {
      try {
        loader.flashDeflData(block.data(), block.size(), 7, 300ms);
        ADD_FAILURE() << "accepted";
      } catch (const RomError& e) {
        EXPECT_EQ(e.code(), 0x07);
      }
    }
    std::vector<Bytes> sent;
    for (const Bytes& p : peer.packets()) {
      if (p[1] == 0x11) sent.push_back(p);
    }
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(std::min(c.badChecksums + 1, 3)));
    for (const Bytes& p : sent) {
      // Every send carries sequence 7 and the same checksum byte; nothing changes between sends.
      EXPECT_EQ(p, wire::commandPacket(0x11, wire::dataField(7, block.data(), block.size()), 0xF7));
    }
  }
}

// A loader connected to a scripted peer with the quick settings.
struct Connected {
  // Members are built in declaration order: port, settings, out, then loader, which refers to the
  // first three. connect() runs in the body once all of them exist.
  explicit Connected(const ScriptedPeer& peer) : port(peer.path(), 115200) { loader.connect(1); }
  trov::SerialPort port;
  const Settings settings = quick();
  std::ostringstream out;
  RomLoader loader{port, settings, out};
};

// Commands that may be repeated go out once more, the same packet, after a
// lost reply; a data block never does.
TEST(EspRomLoader, LostReplies) {
  const Bytes block{0x01, 0x02, 0x03, 0x04};
  struct Case {
    const char* name;
    std::uint8_t op;
    std::function<void(RomLoader&)> call;
    int lost;           // replies to `op` that never come
    std::size_t sends;  // packets of `op` the loader sent
    const char* error;  // nullptr: the call succeeds
    bool replyLost;     // the error is ReplyLost
  };
  const auto readReg = [](RomLoader& l) { EXPECT_EQ(l.readReg(0x3FF5A004), 0x3FF5A005u); };
  const auto attach = [](RomLoader& l) { l.spiAttach(); };
  const auto data = [&](RomLoader& l) { l.flashDeflData(block.data(), block.size(), 0, 300ms); };
  // With two register-read losses, the resend's timeout is the second in a row, so Error is thrown
  // rather than ReplyLost. A data block is sent only once, and its loss surfaces as ReplyLost.
  const Case cases[] = {
      {"register read, one reply lost", 0x0A, readReg, 1, 2, nullptr, false},
      {"register read, two lost", 0x0A, readReg, 2, 2,
       "Timed out waiting for the reply to READ_REG (the reply before it was lost too)", false},
      {"attach, one reply lost", 0x0D, attach, 1, 2, nullptr, false},
      {"data block, one reply lost", 0x11, data, 1, 1,
       "Timed out waiting for the reply to FLASH_DEFL_DATA", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> seen{0};
    ScriptedPeer peer([&](const Bytes& p) -> Bytes {
      // The first c.lost packets of the opcode get no reply; later ones are answered.
      if (p[1] == c.op && seen++ < c.lost) return {};
      return plainRom(p);
    });
    Connected connected(peer);
    RomLoader& loader = connected.loader;
    if (!c.error) {
      EXPECT_NO_THROW(c.call(loader));
    } else {
      try {
        c.call(loader);
        ADD_FAILURE() << "succeeded";
      } catch (const ReplyLost& e) {
        EXPECT_TRUE(c.replyLost);
        EXPECT_EQ(std::string(e.what()), c.error);
      } catch (const Error& e) {
        EXPECT_FALSE(c.replyLost);
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
    std::vector<Bytes> sent;
    for (const Bytes& p : peer.packets()) {
      if (p[1] == c.op) sent.push_back(p);
    }
    ASSERT_EQ(sent.size(), c.sends);
    // A resend must be the identical packet; with a single send, front and back are the same
    // packet.
    EXPECT_EQ(sent.front(), sent.back());
  }
}

// After a lost CHANGE_BAUDRATE reply the loader reads the chip magic at the
// new rate, then at the old one, and changes again only there.
TEST(EspRomLoader, LostRateChangeReplyFindsTheChipsRate) {
  struct Case {
    const char* name;
    int lostChanges;                  // CHANGE_BAUDRATE replies that never come
    int lostProbes;                   // READ_REG replies that never come
    std::vector<std::uint8_t> sends;  // opcodes after the SYNCs
    int baudAfter;
    const char* error;
  };
  // Trace of the second case: the change and the first probe (at 460800) go unanswered, the probe
  // at 115200 is answered, and so is the resent change, giving 0x0F, 0x0A, 0x0A, 0x0F. The peer's
  // counters, not the line rate, decide which probe is answered.
  const Case cases[] = {
      {"chip switched, its reply lost", 1, 0, {0x0F, 0x0A}, 460800, nullptr},
      {"chip stayed at the old rate", 1, 1, {0x0F, 0x0A, 0x0A, 0x0F}, 460800, nullptr},
      {"chip at neither rate",
       1,
       2,
       {0x0F, 0x0A, 0x0A},
       115200,
       "Timed out waiting for the reply to CHANGE_BAUDRATE, and the ESP32 answers at neither "
       "460800 nor 115200 baud"},
      {"second change lost too",
       2,
       1,
       {0x0F, 0x0A, 0x0A, 0x0F},
       115200,
       "Timed out waiting for the reply to CHANGE_BAUDRATE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> changes{0}, probes{0};
    ScriptedPeer peer([&](const Bytes& p) -> Bytes {
      if (p[1] == 0x0F && changes++ < c.lostChanges) return {};
      if (p[1] == 0x0A && probes++ < c.lostProbes) return {};
      return plainRom(p);
    });
    Connected connected(peer);
    RomLoader& loader = connected.loader;
    try {
      loader.changeBaudrate(460800);
      EXPECT_EQ(c.error, nullptr);
    } catch (const Error& e) {
      // When no error is expected, any exception fails because its text is compared with the empty
      // string.
      EXPECT_EQ(std::string(e.what()), c.error ? c.error : "");
    }
    // The port stays at 115200 when the chip answers at neither rate or the second change is lost,
    // since it follows only an answered change.
    EXPECT_EQ(loader.baudrate(), c.baudAfter);
    std::vector<std::uint8_t> sends;
    for (const Bytes& p : peer.packets()) {
      // SYNCs from connect() are skipped; every READ_REG left must be a probe of MAGIC_REGISTER.
      if (p[1] == 0x08) continue;
      sends.push_back(p[1]);
      if (p[1] == 0x0A) EXPECT_EQ(wire::getWord(&p[8]), MAGIC_REGISTER);
    }
    EXPECT_EQ(sends, c.sends);
  }
}

TEST(EspRomLoader, Md5RepliesInEitherForm) {
  const std::string upper = "8D79CBC9A4ECDDE112FC91BA625B13C2";
  Bytes raw;
  // Turns the hex text into its 16 raw bytes, so both reply forms describe one digest.
  for (std::size_t i = 0; i < upper.size(); i += 2) {
    raw.push_back(static_cast<std::uint8_t>(std::stoul(upper.substr(i, 2), nullptr, 16)));
  }
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
  };
  // Lengths other than 32 or 16, and 32 bytes that are not hex digits, must throw.
  const Case cases[] = {
      {"hex text", Bytes(upper.begin(), upper.end()), true},
      {"raw digest", raw, true},
      {"short", Bytes(upper.begin(), upper.begin() + 20), false},
      {"not hex", Bytes(32, 'z'), false},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(
        [&](const Bytes& p) { return p[1] == 0x13 ? reply(0x13, 0, c.payload) : plainRom(p); });
    trov::SerialPort port(peer.path(), 115200);
    const Settings s = quick();
    std::ostringstream out;
    RomLoader loader(port, s, out);
    loader.connect(1);
    if (c.ok) {
      // Both accepted forms come back as the same lower-case text.
      EXPECT_EQ(loader.flashMd5(0, 16), "8d79cbc9a4ecdde112fc91ba625b13c2") << c.name;
    } else {
      EXPECT_THROW(loader.flashMd5(0, 16), Error) << c.name;
    }
  }
}

TEST(EspRomLoader, CommandLayoutsForTheRom) {
  ScriptedPeer peer(plainRom);
  trov::SerialPort port(peer.path(), 115200);
  const Settings s = quick();
  std::ostringstream out;
  RomLoader loader(port, s, out);
  // One packet per call follows, in this order, once the SYNCs are filtered out below.
  loader.connect(1);
  loader.spiAttach();
  loader.spiSetParams(0x400000);
  loader.flashBegin(0x6000, 0, 0x400, 0x9000, 300ms);
  loader.changeBaudrate(921600);
  EXPECT_EQ(port.baudrate(), 921600);

  auto words = [](std::initializer_list<std::uint32_t> ws) {
    Bytes b;
    for (auto w : ws) wire::putWord(b, w);
    return b;
  };
  std::vector<Bytes> packets;
  for (const Bytes& p : peer.packets()) {
    if (p[1] != 0x08) packets.push_back(p);
  }
  const std::vector<Bytes> expected = {
      wire::commandPacket(0x0D, words({0, 0})),  // the ROM's 8-byte form
      wire::commandPacket(0x0B, words({0, 0x400000, 0x10000, 0x1000, 0x100, 0xFFFF})),
      wire::commandPacket(0x02, words({0x6000, 0, 0x400, 0x9000})),
      wire::commandPacket(0x0F, words({921600, 0})),  // second word 0 for the ROM
  };
  EXPECT_EQ(packets, expected);
}

}  // namespace
}  // namespace espflash

namespace espflash {
namespace {

// Another family member answering: named, and refused before any flash
// command.
TEST(EspRomLoader, OtherChipsAreNamedAndRefused) {
  struct Case {
    std::uint32_t magic;
    const char* detected;
    const char* error;
  };
  const Case cases[] = {
      {0x000007C6, "Detecting chip type... ESP32-S2\n",
       "This flasher supports only the ESP32; the chip is an ESP32-S2"},
      {0x12345678, "Detecting chip type... unknown\n", "Unexpected chip magic value 0x12345678"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer([&](const Bytes& p) -> Bytes {
      // Only the READ_REG of MAGIC_REGISTER returns the case's value; every other packet gets
      // plainRom's answer.
      if (p[1] == 0x0A && wire::getWord(&p[8]) == MAGIC_REGISTER) return reply(0x0A, c.magic);
      return plainRom(p);
    });
    std::ostringstream out;
    Options options;
    options.out = &out;
    options.settings = quick();
    try {
      // Runs the whole command line; the chip check must stop it before erase_region sends
      // anything.
      run({"--connect-attempts", "1", "-p", peer.path(), "erase_region", "0x9000", "0x1000"},
          options);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      // rfind from position 0 can only match at the start, so this is a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
    EXPECT_NE(out.str().find(c.detected), std::string::npos) << out.str();
    // Only SYNC and READ_REG may reach the peer; any flash command would mean the check came too
    // late.
    for (const Bytes& p : peer.packets()) {
      EXPECT_TRUE(p[1] == 0x08 || p[1] == 0x0A) << "command 0x" << std::hex << int(p[1]);
    }
  }
}

}  // namespace
}  // namespace espflash
