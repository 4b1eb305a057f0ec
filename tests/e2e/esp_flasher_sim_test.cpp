// The whole flasher against the virtual board's ESP32 ROM loader, run on the
// far end of a pseudo-terminal in this process (so a test can set its fault
// knobs and look at its flash and the commands it heard).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "espflash/espflash.h"
#include "espflash/testing/test_support.h"
#include "proto/testing/pty_pair.h"
#include "sim/esp32_rom_device.h"

namespace espflash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;
using Opcode = sim::Esp32RomDevice::Opcode;

// The ESP32 model served on a pty by a pump thread.
class EspOnPty {
 public:
  // Members are constructed in declaration order, so the pty, mutex and device exist before
  // thread_, declared last, starts the pump.
  explicit EspOnPty(sim::Esp32RomSettings settings = {})
      : device_(std::move(settings), sim::Clock::now()), thread_([this] { pump(); }) {}
  // The join in stop is required: destroying a joinable std::thread calls std::terminate.
  ~EspOnPty() { stop(); }
  const std::string& path() const { return pty_.slavePath; }
  void stop() {
    // Safe to call twice: after a test's own stop(), the destructor finds the thread no longer
    // joinable. After stop, with() still reaches the device, which then no longer changes.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Runs `f` on the device while the pump is held off.
  template <class F>
  auto with(F f) {
    // The mutex is the one the pump holds for each device step, so `f` sees the device between
    // steps; the return type is whatever `f` returns.
    std::lock_guard<std::mutex> lock(mutex_);
    return f(device_);
  }
  std::vector<std::uint8_t> opcodes() {
    // Commands flagged beforeSync are left out; the result is a copy, so callers may keep it after
    // the pump moves on.
    return with([](sim::Esp32RomDevice& d) {
      std::vector<std::uint8_t> ops;
      for (const auto& c : d.commands()) {
        if (!c.beforeSync) ops.push_back(c.opcode);
      }
      return ops;
    });
  }

 private:
  void pump() {
    while (!stop_) {
      // Waits at most 1 ms for input, so stop_ is seen within about one read timeout plus one
      // step.
      const Bytes in = pty_.readMaster(4096, 1ms);
      Bytes out;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = sim::Clock::now();
        if (!in.empty()) device_.receive(in.data(), in.size(), now);
        // The device is polled even when nothing arrived, so replies it holds back (the Delay
        // faults) still go out on time.
        device_.poll(now);
        out = device_.takeOutput();
      }
      // Written outside the lock so with() callers never wait on the pty.
      if (!out.empty()) pty_.writeMaster(out);
    }
  }

  trov::testing::PtyPair pty_;
  std::mutex mutex_;
  sim::Esp32RomDevice device_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using testing::md5Hex;

// Images shaped like the board's: a bootloader of code-like bytes whose
// length is not a multiple of 4, a partition table that is mostly 0xFF, an
// application mixing structure and randomness.
struct StandardImages {
  StandardImages() {
    // A fixed seed makes the images the same on every run.
    std::mt19937 rng(7);
    // 24577 bytes is 4·6144 + 1, one past a multiple of 4; three of every four bytes are
    // 0x20..0x22 and every fourth is random.
    for (std::size_t i = 0; i < 24577; ++i) {
      boot.push_back(i % 4 == 3 ? static_cast<std::uint8_t>(rng())
                                : static_cast<std::uint8_t>(i % 4 + 0x20));
    }
    table.assign(3072, 0xFF);
    // The first 96 bytes count up from 0xAA, wrapping past 0xFF through the byte cast; the
    // remaining 2976 stay 0xFF.
    for (std::size_t i = 0; i < 96; ++i) table[i] = static_cast<std::uint8_t>(0xAA + i);
    for (std::size_t i = 0; i < 70000; ++i) {
      // Every third byte is random; the others step up once per 64 bytes, repeating every 16384
      // bytes through the cast.
      app.push_back(i % 3 == 0 ? static_cast<std::uint8_t>(rng())
                               : static_cast<std::uint8_t>(i / 64));
    }
    // Each StandardImages has its own scratch directory; tests save further files and links into
    // it.
    bootPath = save("bootloader.bin", boot);
    tablePath = save("partition-table.bin", table);
    appPath = save("app.bin", app);
  }
  std::string save(const std::string& name, const Bytes& data) const {
    return scratch.save(name, data);
  }
  static Bytes padded(Bytes data) {
    while (data.size() % 4) data.push_back(0xFF);
    return data;
  }

  testing::ScratchDir scratch;
  // Declared after scratch, so the reference binds to an initialised directory.
  const fs::path& dir = scratch.path();
  Bytes boot, table, app;
  std::string bootPath, tablePath, appPath;
};

// Short timings for most tests; the baud-restore test builds its own with a different second
// value.
Settings quick() { return testing::quickSettings(30ms, 500ms); }

struct Outcome {
  std::string output;
  std::string error;  // empty on success
};

// Output goes to a string stream. A terminal setting left unset becomes false; one the caller set
// is kept. Only espflash::Error is caught; any other exception escapes and fails the test. Output
// is returned even on error.
Outcome runFlasher(const Args& args, Options options = {}) {
  std::ostringstream out;
  options.out = &out;
  if (!options.terminal) options.terminal = false;
  Outcome o;
  try {
    run(args, options);
  } catch (const Error& e) {
    o.error = e.what();
  }
  o.output = out.str();
  return o;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the line ends, adds no empty element after a final newline, and leaves '\r'
  // inside a line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// True when `wanted` appear in `text`'s lines in this order (others may
// come between).
::testing::AssertionResult linesInOrder(const std::string& text,
                                        const std::vector<std::string>& wanted) {
  const auto have = lines(text);
  std::size_t at = 0;
  for (const std::string& w : wanted) {
    while (at < have.size() && have[at].rfind(w, 0) != 0) ++at;
    if (at == have.size())
      return ::testing::AssertionFailure() << "missing \"" << w << "\" in:\n" << text;
    ++at;
  }
  return ::testing::AssertionSuccess();
}

bool allFF(const Bytes& flash, std::size_t from, std::size_t to) {
  // The range is half-open; an empty range gives true.
  for (std::size_t i = from; i < to; ++i) {
    if (flash[i] != 0xFF) return false;
  }
  return true;
}

Bytes range(const Bytes& flash, std::size_t at, std::size_t n) {
  return Bytes(flash.begin() + static_cast<std::ptrdiff_t>(at),
               flash.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Fills [from, to) of the flash with a recognisable pattern.
void fill(sim::Esp32RomDevice& d, std::size_t from, std::size_t to) {
  // The value depends on the absolute address (i·7+1, cut to a byte), so tests recompute it for
  // any address they check.
  for (std::size_t i = from; i < to; ++i) d.flash()[i] = static_cast<std::uint8_t>(i * 7 + 1);
}

Args standardVector(const std::string& port, const StandardImages& img, bool eraseAll,
                    const char* baud = "921600") {
  // Three images at 0x1000, 0x8000 and 0x10000, one connect attempt, and no reset afterwards;
  // --erase-all comes after the file list.
  Args a{"--after",     "no_reset", "--connect-attempts", "1",      "-b",         baud,
         "-p",          port,       "write_flash",        "0x1000", img.bootPath, "0x8000",
         img.tablePath, "0x10000",  img.appPath};
  if (eraseAll) a.push_back("--erase-all");
  return a;
}

TEST(EspFlasher, StandardImagesLandByteExact) {
  struct Case {
    bool eraseAll;
    bool terminal;
  };
  // Two cases cover both switches together: plain output without erase-all, terminal output with
  // it.
  for (const Case& c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.eraseAll ? "with --erase-all" : "without --erase-all");
    StandardImages img;
    EspOnPty esp;
    esp.with([](sim::Esp32RomDevice& d) {
      // 0x6000 bytes of NVS plus a far sector: both must survive a normal write and be wiped by
      // --erase-all.
      fill(d, 0x9000, 0xF000);      // NVS
      fill(d, 0x200000, 0x201000);  // far away
    });
    Options options;
    options.settings = quick();
    options.terminal = c.terminal;
    const Outcome o = runFlasher(standardVector(esp.path(), img, c.eraseAll), options);
    // An ASSERT leaves the whole test body, so a failure here also skips the remaining case.
    ASSERT_EQ(o.error, "") << o.output;
    // The pump is stopped before flash is read, so nothing changes it during the checks.
    esp.stop();

    const Bytes flash = esp.with([](sim::Esp32RomDevice& d) { return d.flash(); });
    EXPECT_EQ(range(flash, 0x1000, 24580), StandardImages::padded(img.boot));
    EXPECT_EQ(range(flash, 0x8000, img.table.size()), img.table);
    EXPECT_EQ(range(flash, 0x10000, img.app.size()), img.app);
    // The bootloader ends at 0x1000 + 24580 = 0x7004; the rest of the sector 0x7000..0x7FFF must
    // be erased.
    EXPECT_TRUE(allFF(flash, 0x1000 + 24580, 0x8000));  // rest of the last bootloader sector
    // The table ends at 0x8C00; the rest of its sector up to 0x9000 must be erased.
    EXPECT_TRUE(allFF(flash, 0x8000 + 3072, 0x9000));
    Bytes nvsPattern(0x6000);
    for (std::size_t i = 0; i < nvsPattern.size(); ++i)
      nvsPattern[i] = static_cast<std::uint8_t>((0x9000 + i) * 7 + 1);
    if (c.eraseAll) {
      EXPECT_TRUE(allFF(flash, 0x9000, 0xF000));
      EXPECT_TRUE(allFF(flash, 0x200000, 0x201000));
    } else {
      EXPECT_EQ(range(flash, 0x9000, 0x6000), nvsPattern);
      EXPECT_FALSE(allFF(flash, 0x200000, 0x201000));
    }

    // ROM only: attach first, no FLASH_END / FLASH_DEFL_END (the chip stays
    // in its loader), compressed writes in 1 KiB blocks.
    const auto ops = esp.opcodes();
    // Index of the first occurrence, or ops.size() when the opcode never came.
    const auto first = [&](Opcode op) {
      return std::find(ops.begin(), ops.end(), static_cast<std::uint8_t>(op)) - ops.begin();
    };
    EXPECT_LT(first(Opcode::SpiAttach), first(Opcode::FlashDeflBegin));
    EXPECT_EQ(std::count(ops.begin(), ops.end(), static_cast<std::uint8_t>(Opcode::FlashEnd)), 0);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), static_cast<std::uint8_t>(Opcode::FlashDeflEnd)),
              0);
    // One compressed begin per image, three in all.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), static_cast<std::uint8_t>(Opcode::FlashDeflBegin)),
              3);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), static_cast<std::uint8_t>(Opcode::FlashBegin)),
              c.eraseAll ? 1 : 0);
    esp.with([](sim::Esp32RomDevice& d) {
      for (const auto& cmd : d.commands()) {
        if (cmd.opcode == static_cast<std::uint8_t>(Opcode::FlashDeflData)) {
          // Each data command carries at most a 16-byte header plus 1024 bytes.
          EXPECT_LE(cmd.dataLength, 16u + 1024u);
        }
      }
      EXPECT_EQ(d.baud(), 115200) << "switched back to the rate the session found";
      EXPECT_TRUE(d.warnings().empty());
    });

    // These are line prefixes; entries ending in a space, such as "Compressed 24580 bytes to ",
    // stand for lines that go on with counts and times.
    std::vector<std::string> expected{banner(),
                                      "Serial port " + esp.path(),
                                      "Connecting...",
                                      "Detecting chip type... ESP32",
                                      "Chip is ESP32-D0WDQ6 (revision v1.0)",
                                      "Features: WiFi, BT, Dual Core, 240MHz, Coding Scheme None",
                                      "Crystal is 40MHz",
                                      "MAC: 24:0a:c4:12:34:56",
                                      "Using the ROM loader (no stub)",
                                      "Changing baud rate to 921600",
                                      "Changed.",
                                      "Configuring flash size..."};
    if (c.eraseAll) {
      expected.insert(expected.end(), {"Erasing flash (this may take a while)...",
                                       "Chip erase completed successfully in "});
    }
    expected.insert(
        expected.end(),
        {"Compressed 24580 bytes to ", "Wrote 24580 bytes (", "Hash of data verified.",
         "Compressed 3072 bytes to ", "Wrote 3072 bytes (", "Hash of data verified.",
         "Compressed 70000 bytes to ", "Wrote 70000 bytes (", "Hash of data verified.", "",
         "Leaving...", "Changing baud rate back to 115200", "Staying in bootloader."});
    EXPECT_TRUE(linesInOrder(o.output, expected));
    // Exact match: nothing may follow the last message.
    EXPECT_EQ(lines(o.output).back(), "Staying in bootloader.");
    EXPECT_NE(o.output.find("Writing at 0x00010000... ("), std::string::npos);
    EXPECT_NE(o.output.find(") at 0x00010000 in "), std::string::npos);
    // In terminal mode each progress text overwrites the last via CR; otherwise each goes on its
    // own line and no CR appears anywhere.
    if (c.terminal) {
      // In place: each progress text starts with CR and the next follows
      // without a line end.
      EXPECT_NE(o.output.find(" %)\rWriting at 0x"), std::string::npos);
      EXPECT_EQ(o.output.find(" %)\nWriting at"), std::string::npos);
    } else {
      EXPECT_EQ(o.output.find('\r'), std::string::npos);
      EXPECT_NE(o.output.find(" %)\nWriting at 0x"), std::string::npos);
    }
  }
}

TEST(EspFlasher, UnalignedOffsetWarnsOfTheSectorHeadItErases) {
  struct Case {
    std::uint32_t offset;
    const char* offsetText;
    std::vector<std::string> warning;  // lines before "Compressed"; empty: none
  };
  // 0x1801 lies 0x801 bytes into the sector at 0x1000; "8192" is the aligned 0x2000 given in
  // decimal, so no warning is expected.
  const Case cases[] = {
      {0x1801,
       "0x1801",
       {"Flash address 0x00001801 is not aligned to a 0x1000 byte sector; 0x801 bytes before it "
        "will be erased",
        "Flash will be erased from 0x00001000 to 0x00001fff"}},
      {0x2000, "8192", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offsetText);
    StandardImages img;
    Bytes image(1000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i % 251);
    const std::string path = img.save("part.bin", image);
    EspOnPty esp;
    // Both sectors are filled, so erased parts and kept parts can be told apart.
    esp.with([](sim::Esp32RomDevice& d) { fill(d, 0x1000, 0x3000); });
    Options options;
    options.settings = quick();
    const Outcome o = runFlasher({"--after", "no_reset", "--connect-attempts", "1", "-p",
                                  esp.path(), "write_flash", c.offsetText, path},
                                 options);
    ASSERT_EQ(o.error, "") << o.output;
    std::vector<std::string> expected = c.warning;
    expected.insert(expected.end(), {"Compressed 1000 bytes to ", "Hash of data verified."});
    EXPECT_TRUE(linesInOrder(o.output, expected));
    EXPECT_EQ(o.output.find("is not aligned") != std::string::npos, !c.warning.empty()) << o.output;
    esp.stop();
    const Bytes flash = esp.with([](sim::Esp32RomDevice& d) { return d.flash(); });
    // Rounds down to the sector: 0x1801 gives 0x1000, 0x2000 stays. For the aligned case the head
    // range is empty and trivially passes.
    const std::uint32_t sector = c.offset / 0x1000 * 0x1000;
    EXPECT_TRUE(allFF(flash, sector, c.offset)) << "the head of the sector, as warned";
    EXPECT_EQ(range(flash, c.offset, image.size()), image);
    // The image ends at 0x1801 + 1000 = 0x1BE9; from there to 0x2000 must be erased.
    EXPECT_TRUE(allFF(flash, c.offset + image.size(), sector + 0x1000));
    // The other filled sector, which no write touched.
    const std::uint32_t untouched = sector == 0x1000 ? 0x2000 : 0x1000;
    EXPECT_FALSE(allFF(flash, untouched, untouched + 0x1000)) << "the other sector keeps its data";
  }
}

TEST(EspFlasher, DigestMismatchStopsTheWrite) {
  struct Case {
    const char* name;
    std::uint32_t flipAt;
    bool tableWritten;
  };
  // 0x104D lies in the bootloader, the first image; 0x110E1 lies in the application, written after
  // the table, so only then is the table on flash.
  const Case cases[] = {
      {"bootloader corrupted", 0x1000 + 77, false},
      {"firmware corrupted", 0x10000 + 4321, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandardImages img;
    sim::Esp32RomSettings s;
    s.flipFlashByteAt = c.flipAt;
    EspOnPty esp(s);
    Options options;
    options.settings = quick();
    const Outcome o = runFlasher(standardVector(esp.path(), img, false), options);
    EXPECT_EQ(o.error, "MD5 of file does not match data in flash!");
    esp.stop();
    const Bytes flash = esp.with([](sim::Esp32RomDevice& d) { return d.flash(); });
    // Addresses below 0x8000 belong to the bootloader, whose padded length is what was compared.
    const bool inBoot = c.flipAt < 0x8000;
    const Bytes image = inBoot ? StandardImages::padded(img.boot) : img.app;
    const std::uint32_t offset = inBoot ? 0x1000 : 0x10000;
    // The three lines report the file's digest, the flash's digest over the same span, and that of
    // an erased span of that length.
    EXPECT_TRUE(linesInOrder(o.output, {"File  md5: " + md5Hex(image),
                                        "Flash md5: " + md5Hex(range(flash, offset, image.size())),
                                        "MD5 of 0xFF is " + md5Hex(Bytes(image.size(), 0xFF))}));
    EXPECT_EQ(o.output.find("Leaving..."), std::string::npos);
    EXPECT_EQ(o.output.find("Staying in bootloader."), std::string::npos);
    EXPECT_EQ(range(flash, 0x8000, img.table.size()) == img.table, c.tableWritten);
  }
}

TEST(EspFlasher, RepliesThatGoWrong) {
  using Kind = sim::ReplyFault::Kind;
  struct Case {
    const char* name;
    std::function<void(sim::Esp32RomSettings&)> setup;
    const char* error;  // nullptr: the write succeeds
  };
  // Builds a setup that appends one reply fault; byteIndex defaults to 1 and delay to zero. Values
  // are captured by copy, so the setups outlive this scope.
  const auto fault = [](Kind kind, Opcode op, std::size_t occurrence, std::size_t byteIndex = 1,
                        sim::Clock::duration delay = 0ms) {
    return [=](sim::Esp32RomSettings& s) {
      sim::ReplyFault f;
      f.kind = kind;
      f.opcode = static_cast<std::uint8_t>(op);
      f.occurrence = occurrence;
      f.byteIndex = byteIndex;
      f.delay = delay;
      s.replyFaults.push_back(f);
    };
  };
  // Applies two setups in order, for cases with two faults.
  const auto both = [](std::function<void(sim::Esp32RomSettings&)> a,
                       std::function<void(sim::Esp32RomSettings&)> b) {
    return [=](sim::Esp32RomSettings& s) {
      a(s);
      b(s);
    };
  };
  // A null error means the write must succeed with a verified hash; otherwise the error must
  // contain the text and no hash may be verified.
  const Case cases[] = {
      {"stale reply first", fault(Kind::Stale, Opcode::FlashDeflData, 3), nullptr},
      {"reply late but in time", fault(Kind::Delay, Opcode::FlashDeflData, 2, 1, 200ms), nullptr},
      {"junk values and noise",
       [](sim::Esp32RomSettings& s) {
         s.junkValue = true;
         s.noiseBetweenFrames = true;
       },
       nullptr},
      {"boot text and ignored syncs", [](sim::Esp32RomSettings& s) { s.ignoreSyncs = 3; }, nullptr},
      // One lost reply is survived: the image starts over.
      {"data reply lost", fault(Kind::Drop, Opcode::FlashDeflData, 3), nullptr},
      {"data reply lost, then the reply to the image's new start",
       both(fault(Kind::Drop, Opcode::FlashDeflData, 3),
            fault(Kind::Drop, Opcode::FlashDeflBegin, 1)),
       "Timed out waiting for the reply to FLASH_DEFL_BEGIN (the reply before it was lost too)"},
      // A reply with a broken opcode is a lost one; the digest is asked again.
      {"opcode of a reply corrupted", fault(Kind::Corrupt, Opcode::SpiFlashMd5, 0, 1), nullptr},
      {"opcode of a reply and of the repeat's reply corrupted",
       both(fault(Kind::Corrupt, Opcode::SpiFlashMd5, 0, 1),
            fault(Kind::Corrupt, Opcode::SpiFlashMd5, 1, 1)),
       "Timed out waiting for the reply to SPI_FLASH_MD5 (the reply before it was lost too)"},
      {"status of a reply corrupted", fault(Kind::Corrupt, Opcode::FlashDeflBegin, 0, 8),
       "The ESP32 ROM loader refused FLASH_DEFL_BEGIN"},
      // Held back past both waits (the repeat's reply comes after it).
      {"reply too late", fault(Kind::Delay, Opcode::SpiAttach, 0, 1, 3s),
       "Timed out waiting for the reply to SPI_ATTACH (the reply before it was lost too)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandardImages img;
    sim::Esp32RomSettings s;
    c.setup(s);
    EspOnPty esp(s);
    Options options;
    options.settings = quick();
    // Only the application is written, at 0x10000.
    const Outcome o = runFlasher({"--after", "no_reset", "--connect-attempts", "1", "-p",
                                  esp.path(), "write_flash", "0x10000", img.appPath},
                                 options);
    if (!c.error) {
      EXPECT_EQ(o.error, "") << o.output;
      EXPECT_NE(o.output.find("Hash of data verified."), std::string::npos);
    } else {
      EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
      EXPECT_EQ(o.output.find("Hash of data verified."), std::string::npos);
    }
  }
}

TEST(EspFlasher, BaudRateChangesOnlyUpwards) {
  struct Case {
    const char* baud;
    bool changes;
  };
  // 57600 and 115200 do not raise the rate, so no change command is sent; 460800 does.
  for (const Case& c : {Case{"57600", false}, Case{"115200", false}, Case{"460800", true}}) {
    SCOPED_TRACE(c.baud);
    StandardImages img;
    EspOnPty esp;
    Options options;
    options.settings = quick();
    const Outcome o = runFlasher({"--after", "no_reset", "--connect-attempts", "1", "-b", c.baud,
                                  "-p", esp.path(), "write_flash", "0x8000", img.tablePath},
                                 options);
    ASSERT_EQ(o.error, "") << o.output;
    EXPECT_EQ(o.output.find("Changing baud rate to " + std::string(c.baud)) != std::string::npos,
              c.changes);
    EXPECT_EQ(o.output.find("Changed.") != std::string::npos, c.changes);
    // Two change commands when raised: up, then back down before leaving.
    const auto ops = esp.opcodes();
    // Up, and back down before leaving.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), static_cast<std::uint8_t>(Opcode::ChangeBaudrate)),
              c.changes ? 2 : 0);
    EXPECT_EQ(o.output.find("Changing baud rate back to ") != std::string::npos, c.changes);
  }
}

// The chip keeps a raised rate until it is reset, and behind the autopilot's
// bridge nothing resets it: however a run ends, it switches the chip back.
TEST(EspFlasher, ChipIsSwitchedBackToItsRateHoweverTheRunEnds) {
  // The reply to the third data block never comes: a run interrupted while
  // it waits, or one whose wait runs out.
  const auto lostReply = [](Opcode op, std::size_t occurrence) {
    // Only the kind, opcode and occurrence are set; byteIndex and delay keep their defaults.
    sim::ReplyFault f;
    f.kind = sim::ReplyFault::Kind::Drop;
    f.opcode = static_cast<std::uint8_t>(op);
    f.occurrence = occurrence;
    return f;
  };
  struct Case {
    const char* name;
    std::vector<sim::ReplyFault> faults;
    std::optional<std::uint32_t> flipAt;
    bool interrupt;  // once the third data block has arrived
    std::chrono::milliseconds commandTimeout;
    const char* error;
    std::optional<int> baudAfter;  // the chip's rate at the end, where it is known
    const char* tail;              // the last line printed
  };
  const Case cases[] = {
      {"digest mismatch",
       {},
       0x10000 + 99,
       false,
       500ms,
       "MD5 of file does not match data in flash!",
       115200,
       "Changing baud rate back to 115200"},
      // The wait would outlast any test; the interrupt ends it.
      {"interrupted mid-write",
       {lostReply(Opcode::FlashDeflData, 2)},
       std::nullopt,
       true,
       600s,
       "Interrupted",
       115200,
       "Changing baud rate back to 115200"},
      // Two replies in a row lost end the write; the chip acts on the rate
      // change, but its reply is lost too.
      {"replies lost",
       {lostReply(Opcode::FlashDeflData, 2), lostReply(Opcode::FlashDeflBegin, 1),
        lostReply(Opcode::ChangeBaudrate, 1)},
       std::nullopt,
       false,
       500ms,
       "Timed out waiting for the reply to FLASH_DEFL_BEGIN (the reply before it was lost too)",
       std::nullopt,
       "WARNING: the ESP32 may still be at 921600 baud: Timed out waiting for the reply to "
       "CHANGE_BAUDRATE (the reply before it was lost too)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandardImages img;
    sim::Esp32RomSettings s;
    s.flipFlashByteAt = c.flipAt;
    s.replyFaults = c.faults;
    EspOnPty esp(s);
    // Handed to the flasher through options.interrupt; the watcher thread sets it.
    std::atomic<bool> interrupt{false};
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      // Polls the commands heard every millisecond until a third data block has arrived. For cases
      // without an interrupt the loop never runs and the thread ends at once; `done` ends it when
      // the run finishes first.
      while (c.interrupt && !done) {
        const auto ops = esp.opcodes();
        if (std::count(ops.begin(), ops.end(), static_cast<std::uint8_t>(Opcode::FlashDeflData)) >=
            3) {
          interrupt = true;
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    Options options;
    options.settings = testing::quickSettings(30ms, c.commandTimeout);
    // Keeps maxTimeout at least the command timeout, 600 s in the interrupted case.
    options.settings.maxTimeout = std::max(options.settings.maxTimeout, c.commandTimeout);
    options.interrupt = &interrupt;
    const Outcome o = runFlasher({"--after", "no_reset", "--connect-attempts", "1", "-b", "921600",
                                  "-p", esp.path(), "write_flash", "0x10000", img.appPath},
                                 options);
    // Set only after the run returns, then joined before any check, so the watcher never outlives
    // the case's locals.
    done = true;
    watcher.join();
    // Compares the text of the C string with the error.
    EXPECT_EQ(o.error, c.error) << o.output;
    EXPECT_EQ(lines(o.output).back(), c.tail) << o.output;
    EXPECT_EQ(o.output.find("Staying in bootloader."), std::string::npos);
    // Skipped for the lost-reply case, where the chip's rate at the end is not known.
    if (c.baudAfter) {
      EXPECT_EQ(esp.with([](sim::Esp32RomDevice& d) { return d.baud(); }), *c.baudAfter);
    }
  }
}

TEST(EspFlasher, ReadMacSearchesThePortsAndResetsTheChip) {
  struct Case {
    const char* name;
    sim::EfuseProfile profile;
    const char* chip;
    const char* features;
  };
  const Case cases[] = {
      {"v1", sim::EfuseProfile::v1(), "ESP32-D0WDQ6 (revision v1.0)",
       "WiFi, BT, Dual Core, 240MHz, Coding Scheme None"},
      {"v3", sim::EfuseProfile::v3(), "ESP32-D0WD-V3 (revision v3.0)",
       "WiFi, BT, Dual Core, 240MHz, Coding Scheme None"},
      {"single core", sim::EfuseProfile::singleCore(), "ESP32-D0WDQ6 (revision v1.0)",
       "WiFi, BT, Single Core, 240MHz, Coding Scheme None"},
      {"no bluetooth, other MAC",
       sim::EfuseProfile::noBluetooth().withMac({0x30, 0xae, 0xa4, 0x53, 0xdc, 0xb1}),
       "ESP32-D0WDQ6 (revision v1.0)", "WiFi, Dual Core, 240MHz, Coding Scheme None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Esp32RomSettings s;
    s.efuse = c.profile;
    EspOnPty esp(s);
    Options options;
    options.settings = quick();
    // No -p is given, so the flasher searches this one-entry list.
    options.listPorts = [&] { return std::vector<trov::PortEntry>{{esp.path(), "virtual ESP32"}}; };
    const Outcome o = runFlasher({"--connect-attempts", "1", "read_mac"}, options);
    ASSERT_EQ(o.error, "") << o.output;
    const auto m = c.profile.mac();
    // "MAC: " plus 17 characters and the terminator need 23 bytes.
    char text[24];
    std::snprintf(text, sizeof text, "MAC: %02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3],
                  m[4], m[5]);
    const std::string mac = text;
    // The MAC line appears twice: once from the chip details, once from read_mac.
    EXPECT_TRUE(linesInOrder(
        o.output, {"Found 1 serial ports", "Serial port " + esp.path(), "Connecting...",
                   std::string("Chip is ") + c.chip, std::string("Features: ") + c.features, mac,
                   "Using the ROM loader (no stub)", mac, "Hard resetting via RTS pin..."}));
    EXPECT_EQ(lines(o.output).back(), "Hard resetting via RTS pin...");
    EXPECT_EQ(o.output.find("Changing baud rate"), std::string::npos);
    EXPECT_EQ(o.output.find("Leaving..."), std::string::npos);
    // read_mac must send nothing but SYNC and READ_REG.
    for (std::uint8_t op : esp.opcodes()) {
      EXPECT_TRUE(op == static_cast<std::uint8_t>(Opcode::Sync) ||
                  op == static_cast<std::uint8_t>(Opcode::ReadReg))
          << "command 0x" << std::hex << int(op);
    }
  }
}

TEST(EspFlasher, EraseRegionErasesExactlyTheNvsSectors) {
  EspOnPty esp;
  // 0x7000..0x12000 covers the region 0x9000..0xF000 with filled sectors on both sides.
  esp.with([](sim::Esp32RomDevice& d) { fill(d, 0x7000, 0x12000); });
  Options options;
  options.settings = quick();
  const Outcome o = runFlasher({"--after", "no_reset", "--connect-attempts", "1", "-b", "115200",
                                "-p", esp.path(), "erase_region", "0x9000", "0x6000"},
                               options);
  ASSERT_EQ(o.error, "") << o.output;
  EXPECT_TRUE(linesInOrder(
      o.output,
      {"Using the ROM loader (no stub)", "Erasing region (may be slow depending on size)...",
       "Erase completed successfully in ", "Staying in bootloader."}));
  esp.stop();
  const Bytes flash = esp.with([](sim::Esp32RomDevice& d) { return d.flash(); });
  EXPECT_TRUE(allFF(flash, 0x9000, 0xF000));
  // The bytes just before and just after the region keep their pattern.
  EXPECT_EQ(flash[0x8FFF], static_cast<std::uint8_t>(0x8FFF * 7 + 1));
  EXPECT_EQ(flash[0xF000], static_cast<std::uint8_t>(0xF000 * 7 + 1));
  EXPECT_FALSE(allFF(flash, 0x7000, 0x9000));
  EXPECT_FALSE(allFF(flash, 0xF000, 0x12000));
}

TEST(EspFlasher, EmptyImageIsSkippedWithAWarning) {
  StandardImages img;
  // A zero-byte file, written after the table.
  const std::string empty = img.save("empty.bin", {});
  EspOnPty esp;
  Options options;
  options.settings = quick();
  const Outcome o = runFlasher({"--after", "no_reset", "--connect-attempts", "1", "-p", esp.path(),
                                "write_flash", "0x8000", img.tablePath, "0x10000", empty},
                               options);
  ASSERT_EQ(o.error, "") << o.output;
  EXPECT_TRUE(
      linesInOrder(o.output, {"Hash of data verified.", "WARNING: File " + empty + " is empty", "",
                              "Leaving...", "Staying in bootloader."}));
  const auto ops = esp.opcodes();
  // Only the table gets a compressed begin; the empty image is not sent.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), static_cast<std::uint8_t>(Opcode::FlashDeflBegin)),
            1);
}

TEST(EspFlasher, PortThatNeverAnswers) {
  struct Case {
    const char* name;
    bool withDevice;  // the ESP32 model in its silent mode, or nobody at all
  };
  for (const Case& c : {Case{"silent chip", true}, Case{"nobody", false}}) {
    SCOPED_TRACE(c.name);
    sim::Esp32RomSettings s;
    s.silent = true;
    s.banner = false;
    // Either the model in its silent mode or a bare pty whose master nobody reads.
    std::optional<EspOnPty> esp;
    std::optional<trov::testing::PtyPair> bare;
    std::string path;
    if (c.withDevice) {
      esp.emplace(s);
      path = esp->path();
    } else {
      bare.emplace();
      path = bare->slavePath;
    }
    Options options;
    options.settings = quick();
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = runFlasher(
        {"--after", "no_reset", "--connect-attempts", "2", "-p", path, "read_mac"}, options);
    // Two connect attempts must give up within 3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(o.error, "Failed to connect to Espressif device: No serial data received.");
    // The three adjacent literals join into one prefix, so both attempts' dots and underscores
    // must follow "Connecting..." on the same line.
    EXPECT_TRUE(linesInOrder(o.output, {banner(), "Serial port " + path,
                                        "Connecting..."
                                        "....._____"
                                        "....._____"}));
    EXPECT_EQ(o.output.find("Detecting chip type"), std::string::npos);
  }
}

TEST(EspFlasher, PortSearchTriesFromTheLastPortAndUsesTheFirstChip) {
  // Two ports behind names that fix their order: "a" sorts before "b", so
  // "b" is tried first.
  struct Case {
    const char* name;
    bool chipOnA, chipOnB;
    std::vector<std::string> expected;  // after the banner
    const char* error;
  };
  const Case cases[] = {
      {"chip on the first port",
       true,
       false,
       {"Found 2 serial ports", "Serial port @/b",
        "@/b failed to connect: Failed to connect to Espressif device", "Serial port @/a",
        "Connecting...", "Detecting chip type... ESP32"},
       nullptr},
      {"chip on the last port",
       false,
       true,
       {"Found 2 serial ports", "Serial port @/b", "Connecting...", "Detecting chip type... ESP32"},
       nullptr},
      {"no chip at all",
       false,
       false,
       {"Found 2 serial ports", "Serial port @/b", "@/b failed to connect: ", "Serial port @/a",
        "@/a failed to connect: "},
       "Could not connect to an Espressif device on any of the 2 available serial ports."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandardImages img;  // its directory holds the links
    sim::Esp32RomSettings silent;
    silent.silent = true;
    // A port without its chip gets the silent model.
    EspOnPty a(c.chipOnA ? sim::Esp32RomSettings{} : silent);
    EspOnPty b(c.chipOnB ? sim::Esp32RomSettings{} : silent);
    const std::string dir = img.dir.string();
    // The links go into the scratch directory, so the names "a" and "b" fix the order.
    fs::create_symlink(a.path(), img.dir / "a");
    fs::create_symlink(b.path(), img.dir / "b");
    Options options;
    options.settings = quick();
    options.listPorts = [&] {
      return std::vector<trov::PortEntry>{{dir + "/a", "first"}, {dir + "/b", "second"}};
    };
    const Outcome o =
        runFlasher({"--after", "no_reset", "--connect-attempts", "1", "read_mac"}, options);
    std::vector<std::string> expected;
    // Only the first '@' of each entry is replaced by the directory.
    for (std::string e : c.expected) {
      if (e.find('@') != std::string::npos) e.replace(e.find('@'), 1, dir);
      expected.push_back(e);
    }
    EXPECT_TRUE(linesInOrder(o.output, expected));
    if (c.error) {
      EXPECT_EQ(o.error, c.error);
    } else {
      EXPECT_EQ(o.error, "") << o.output;
      EXPECT_NE(o.output.find("MAC: 24:0a:c4:12:34:56"), std::string::npos);
    }
    // A successful first try on "b" must leave "a" unopened: no line for it, no command heard.
    if (c.chipOnB) {
      // "a" was never tried.
      EXPECT_EQ(o.output.find("Serial port " + dir + "/a"), std::string::npos);
      EXPECT_TRUE(a.opcodes().empty());
    }
  }
}

TEST(EspFlasher, NoPortsPresent) {
  Options options;
  options.settings = quick();
  // An empty port list, so no port is opened.
  options.listPorts = [] { return std::vector<trov::PortEntry>{}; };
  const Outcome o = runFlasher({"--connect-attempts", "1", "read_mac"}, options);
  EXPECT_EQ(o.error,
            "Could not connect to an Espressif device on any of the 0 available serial ports.");
  EXPECT_TRUE(linesInOrder(o.output, {banner(), "Found 0 serial ports"}));
}

TEST(EspFlasher, PortThatCannotBeOpened) {
  Options options;
  options.settings = quick();
  const Outcome o = runFlasher({"-p", "/dev/zalt-no-such-port", "read_mac"}, options);
  // A prefix check: the system's reason follows the colon.
  EXPECT_EQ(o.error.rfind("Could not open serial port /dev/zalt-no-such-port: ", 0), 0u) << o.error;
}

}  // namespace
}  // namespace espflash
