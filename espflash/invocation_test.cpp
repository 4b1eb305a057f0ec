/*
 * Exercises the parsing and checking in invocation.h case by case: number syntax, whole argument
 * vectors and their usage errors, image loading with padding, sector overlap and flash bounds, and
 * erase-region checks. ImageDir gives each test a scratch directory holding files of chosen sizes,
 * so loadImages reads real files. The last test drives run with a captured output stream and a
 * listPorts hook that fails the test if it is called. That test checks that each rejection raises
 * an error before anything is printed or any port is listed.
 */
#include "espflash/invocation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "espflash/espflash.h"
#include "espflash/testing/test_support.h"

namespace espflash {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A scratch directory with image files of given sizes.
class ImageDir {
 public:
  // Writes size copies of fill under name and returns the saved file's path for use in an
  // ImageRequest.
  std::string file(const std::string& name, std::size_t size, std::uint8_t fill = 0x5A) {
    return dir_.save(name, std::vector<std::uint8_t>(size, fill));
  }
  // A path in the scratch directory that is never created, for the open-failure cases.
  std::string missing() const { return dir_ / "no-such-image.bin"; }

 private:
  testing::ScratchDir dir_;
};

TEST(EspInvocation, NumbersInDecimalOrHex) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  // "0" is accepted because a single zero is not a leading zero. "0x" fails because the prefix
  // needs a digit after it. Hexadecimal may carry leading zeros, while decimal may not.
  const Case cases[] = {
      {"0x1000", 0x1000},
      {"0X10000", 0x10000},
      {"4096", 4096},
      {"0xffffffff", 0xFFFFFFFFu},
      {"0", 0},
      {"0x", std::nullopt},
      {"", std::nullopt},
      {"0x1g", std::nullopt},
      {"12ab", std::nullopt},
      {"-4096", std::nullopt},
      {"0x100000000", std::nullopt},
      {"4294967296", std::nullopt},
      {" 0x1000", std::nullopt},
      {"boot.bin", std::nullopt},
      // Octal or decimal? Neither is guessed.
      {"010", std::nullopt},
      {"00", std::nullopt},
      {"0x010", 0x10},
  };
  // The quoted text is streamed into the failure message so a failing entry can be identified.
  for (const Case& c : cases) EXPECT_EQ(parseNumber(c.text), c.value) << '"' << c.text << '"';
}

TEST(EspInvocation, VectorsOfTheProvisioningHelperParse) {
  // Every option appears before the command, and --erase-all comes after the offset/path pairs.
  const Invocation w =
      parseInvocation({"--after", "no_reset", "--connect-attempts", "1", "-b", "921600", "-p",
                       "/dev/ttyUSB0", "write_flash", "0x1000", "boot.bin", "0x8000", "pt.bin",
                       "0x10000", "app.bin", "--erase-all"});
  EXPECT_EQ(w.command, Invocation::Command::WriteFlash);
  EXPECT_TRUE(w.stayInLoader);
  EXPECT_EQ(w.connectAttempts, 1);
  EXPECT_EQ(w.baudrate, 921600);
  EXPECT_EQ(w.port, "/dev/ttyUSB0");
  EXPECT_TRUE(w.eraseAll);
  ASSERT_EQ(w.images.size(), 3u);
  EXPECT_EQ(w.images[0].offset, 0x1000u);
  EXPECT_EQ(w.images[1].path, "pt.bin");
  EXPECT_EQ(w.images[2].offset, 0x10000u);

  // --erase-all may stand anywhere after the sub-command.
  const Invocation early = parseInvocation({"write_flash", "--erase-all", "0x10000", "app.bin"});
  EXPECT_TRUE(early.eraseAll);
  ASSERT_EQ(early.images.size(), 1u);

  const Invocation mac = parseInvocation({"--connect-attempts", "1", "read_mac"});
  EXPECT_EQ(mac.command, Invocation::Command::ReadMac);
  EXPECT_FALSE(mac.stayInLoader);  // hard reset afterwards
  // Without -p the port stays unset rather than empty.
  EXPECT_FALSE(mac.port);
  EXPECT_EQ(mac.baudrate, 115200);

  const Invocation erase =
      parseInvocation({"--after", "no_reset", "erase_region", "0x9000", "0x6000"});
  EXPECT_EQ(erase.command, Invocation::Command::EraseRegion);
  EXPECT_EQ(erase.eraseOffset, 0x9000u);
  EXPECT_EQ(erase.eraseLength, 0x6000u);
}

TEST(EspInvocation, BrokenVectorsAreUsageErrors) {
  struct Case {
    Args args;
    const char* inMessage;
  };
  // {"-p"} fails inside valueOf. "read_mac --erase-all" is refused because the flag belongs only
  // to write_flash. The last two entries check that the leading-zero hint is appended to the
  // message.
  const Case cases[] = {
      {{}, "no command"},
      {{"--after", "no_reset"}, "no command"},
      {{"--after", "soft_reset", "read_mac"}, "soft_reset"},
      {{"--connect-attempts", "0", "read_mac"}, "--connect-attempts"},
      {{"--connect-attempts", "x", "read_mac"}, "--connect-attempts"},
      {{"-b", "fast", "read_mac"}, "-b"},
      {{"-p"}, "needs a value"},
      {{"--verbose", "read_mac"}, "--verbose"},
      {{"flash_it"}, "flash_it"},
      {{"write_flash"}, "pairs"},
      {{"write_flash", "0x1000"}, "pairs"},
      {{"write_flash", "boot.bin", "0x1000"}, "\"boot.bin\" is not a number"},
      {{"write_flash", "0x1000", "a.bin", "0x8zz0", "b.bin"}, "\"0x8zz0\" is not a number"},
      {{"write_flash", "0x1000", "a.bin", "--compress"}, "--compress"},
      {{"read_mac", "now"}, "no arguments"},
      {{"read_mac", "--erase-all"}, "--erase-all"},
      {{"erase_region", "0x9000"}, "offset and a length"},
      {{"erase_region", "nvs", "0x6000"}, "\"nvs\" is not a number"},
      {{"write_flash", "010", "a.bin"}, "\"010\" is not a number (a leading zero is ambiguous"},
      {{"-b", "0115200", "read_mac"}, "\"0115200\" is not a positive number (a leading zero"},
  };
  // The arguments are joined only for the messages. Only UsageError is caught here, so any other
  // exception type escapes and fails the test.
  for (const Case& c : cases) {
    std::string all;
    for (const auto& a : c.args) all += a + " ";
    try {
      parseInvocation(c.args);
      ADD_FAILURE() << "accepted: " << all;
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.inMessage), std::string::npos)
          << all << "-> " << e.what();
    }
  }
}

// The sector rule: with the bootloader at 0x1000 and the partition table at
// 0x8000, the bootloader may be 0x7000 bytes; with the table at 0x8000 and
// the firmware at 0x10000, the table may be 0x8000 bytes.
TEST(EspInvocation, ImagesMustNotShareASector) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::size_t>> images;  // offset, size
    bool accepted;
  };
  // 28672 bytes is exactly 0x7000, ending at 0x8000. 28673 pads to 28676, ending at 0x8004, which
  // rounds into the table's sector. In "far apart", the 4096-byte image at 0x2000 ends exactly
  // where the one at 0x3000 begins, which is allowed. Both empty-image and unsorted cases go
  // through the sort.
  const Case cases[] = {
      {"bootloader of 28672 bytes", {{0x1000, 28672}, {0x8000, 3072}}, true},
      {"bootloader of 28673 bytes", {{0x1000, 28673}, {0x8000, 3072}}, false},
      {"partition table of 32768 bytes", {{0x8000, 32768}, {0x10000, 100}}, true},
      {"partition table of 32769 bytes", {{0x8000, 32769}, {0x10000, 100}}, false},
      {"order in the vector does not matter", {{0x8000, 3072}, {0x1000, 28673}}, false},
      {"same offset twice", {{0x10000, 16}, {0x10000, 16}}, false},
      {"unaligned neighbours in one sector", {{0x1000, 16}, {0x1800, 16}}, false},
      {"empty image covers nothing", {{0x1000, 0}, {0x1000, 100}}, true},
      {"far apart", {{0x1000, 1}, {0x3000, 1}, {0x2000, 4096}}, true},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh directory, so file names can repeat across cases.
    ImageDir dir;
    std::vector<ImageRequest> requests;
    int k = 0;
    for (auto [offset, size] : c.images) {
      requests.push_back({offset, dir.file("img" + std::to_string(k++) + ".bin", size)});
    }
    if (c.accepted) {
      // 4u << 20 is a 4 MiB (0x400000-byte) flash, the size used throughout.
      EXPECT_NO_THROW(loadImages(requests, 4u << 20)) << c.name;
    } else {
      EXPECT_THROW(loadImages(requests, 4u << 20), Error) << c.name;
    }
  }
}

TEST(EspInvocation, ImagesArePaddedToWholeWords) {
  ImageDir dir;
  // A fill of 0x00 makes the 0xFF padding visible. 5 bytes grow to 8, 8 stay 8, and an empty file
  // stays empty and is still returned.
  const auto images = loadImages({{0x10000, dir.file("a.bin", 5, 0x00)},
                                  {0x20000, dir.file("b.bin", 8, 0x00)},
                                  {0x30000, dir.file("c.bin", 0)}},
                                 4u << 20);
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].data, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(images[1].data.size(), 8u);
  EXPECT_TRUE(images[2].empty());
}

TEST(EspInvocation, ImagesThatCannotBeReadOrDoNotFit) {
  ImageDir dir;
  try {
    loadImages({{0x1000, dir.missing()}}, 4u << 20);
    ADD_FAILURE() << "missing image accepted";
  } catch (const Error& e) {
    // The message must name the path and carry the open error's text.
    EXPECT_NE(std::string(e.what()).find("no-such-image.bin"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("no such file"), std::string::npos) << e.what();
  }
  // A directory is not a regular file, so reading it fails.
  EXPECT_THROW(loadImages({{0x1000, fs::temp_directory_path().string()}}, 4u << 20), Error);
  // 0x3FF000 + 4096 ends exactly at 0x400000 and fits. 4097 bytes pad to 4100 and run past the
  // end.
  EXPECT_NO_THROW(loadImages({{0x3FF000, dir.file("end.bin", 4096)}}, 4u << 20));
  EXPECT_THROW(loadImages({{0x3FF000, dir.file("over.bin", 4097)}}, 4u << 20), Error);
}

TEST(EspInvocation, EraseRegionChecks) {
  struct Case {
    std::uint32_t offset, length;
    const char* error;  // nullptr: accepted
  };
  // 0x0 with 0x400000 covers the whole flash. 0x3FF000 + 0x2000 reaches 0x401000.
  const Case cases[] = {
      {0x9000, 0x6000, nullptr},
      {0x0, 0x400000, nullptr},
      {0x9001, 0x6000, "Offset to erase from must be a multiple of 4096"},
      {0x9000, 0x5FFF, "Size of data to erase must be a multiple of 4096"},
      {0x3FF000, 0x2000, "beyond the end"},
  };
  for (const Case& c : cases) {
    if (!c.error) {
      EXPECT_NO_THROW(checkEraseRegion(c.offset, c.length, 4u << 20));
      continue;
    }
    try {
      checkEraseRegion(c.offset, c.length, 4u << 20);
      ADD_FAILURE() << std::hex << c.offset << "+" << c.length << " accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// A rejected vector fails before the banner and before any port is listed
// or opened (the named port does not even exist).
TEST(EspInvocation, RejectedVectorsTouchNoPort) {
  ImageDir dir;
  // A bootloader padded to 28676 bytes at 0x1000 reaches into the 0x8000 sector that the table
  // occupies.
  const std::string boot = dir.file("bootloader.bin", 28673);
  const std::string table = dir.file("partitions.bin", 3072);
  struct Case {
    const char* name;
    Args args;
    const char* inMessage;
  };
  const Case cases[] = {
      {"overlap", {"write_flash", "0x1000", boot, "0x8000", table}, "overlap"},
      {"missing image", {"write_flash", "0x10000", dir.missing()}, "no-such-image.bin"},
      {"offset not a number", {"write_flash", "boot", boot}, "not a number"},
      {"unaligned erase", {"erase_region", "0x9000", "0x10"}, "Size of data to erase"},
  };
  for (const Case& c : cases) {
    // Each case runs with and without -p, so rejection is checked both with a named port and
    // without one.
    for (bool withPort : {true, false}) {
      Args args = c.args;
      if (withPort) args.insert(args.begin(), {"-p", "/dev/zalt-no-such-port"});
      std::ostringstream out;
      Options options;
      options.out = &out;
      // Listing ports at all counts as a failure, because every vector here is meant to be refused
      // first.
      options.listPorts = [] {
        ADD_FAILURE() << "ports listed";
        return std::vector<trov::PortEntry>{};
      };
      try {
        run(args, options);
        ADD_FAILURE() << c.name << " accepted";
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(c.inMessage), std::string::npos)
            << c.name << ": " << e.what();
      }
      // Nothing, not even the banner, may be written before the error.
      EXPECT_EQ(out.str(), "") << c.name;
    }
  }
}

}  // namespace
}  // namespace espflash
