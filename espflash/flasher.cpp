// The entry operation: checks the vector, finds and connects the chip, runs
// the sub-command and leaves the chip as asked.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>

#include "base/digest.h"
#include "base/strings.h"
#include "espflash/chips.h"
#include "espflash/espflash.h"
#include "espflash/invocation.h"
#include "espflash/rom_loader.h"
#include "proto/transport/serial_port.h"

namespace espflash {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CONNECT_BAUD = 115200;
// Times an image starts over after the reply to one of its data blocks was lost.
constexpr int IMAGE_RESTARTS = 2;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::uint8_t> compress9(const std::vector<std::uint8_t>& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::vector<std::uint8_t> out(size);
  if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK) {
    throw Error("Compression failed");
  }
  out.resize(size);
  return out;
}

// A connected chip: its port and the loader conversation on it.
struct Link {
  std::unique_ptr<trov::SerialPort> port;
  std::unique_ptr<RomLoader> loader;
};

// Opens `device` and connects at `startBaud`. When nothing answers there
// and a higher rate was asked for, tries that rate once: a loader that an
// earlier run raised and never switched back (no reset line reaches it
// through a bridge) listens only there.
Link openAndConnect(const std::string& device, int startBaud, const Invocation& inv,
                    const Options& options, std::ostream& out) {
  Link link;
  try {
    link.port = std::make_unique<trov::SerialPort>(device, startBaud);
  } catch (const trov::SerialError& e) {
    throw Error("Could not open serial port " + device + ": " + e.what());
  }
  link.loader = std::make_unique<RomLoader>(*link.port, options.settings, out);
  link.loader->setInterrupt(options.interrupt);
  try {
    link.loader->connect(inv.connectAttempts);
  } catch (const Interrupted&) {
    throw;
  } catch (const Error&) {
    if (inv.baudrate <= startBaud) throw;
    const std::exception_ptr atStart = std::current_exception();
    out << "No answer at " << startBaud << " baud; trying " << inv.baudrate << " baud\n";
    link.port->setBaudrate(inv.baudrate);
    try {
      link.loader->connect(1);
    } catch (const Interrupted&) {
      throw;
    } catch (const Error&) {
      std::rethrow_exception(atStart);
    }
  }
  return link;
}

Link choosePort(const Invocation& inv, int baudrate, const Options& options, std::ostream& out) {
  if (inv.port) {
    out << "Serial port " << *inv.port << "\n";
    return openAndConnect(*inv.port, baudrate, inv, options, out);
  }
  std::vector<trov::PortEntry> ports = options.listPorts ? options.listPorts() : trov::listPorts();
  std::sort(ports.begin(), ports.end(),
            [](const trov::PortEntry& a, const trov::PortEntry& b) { return a.device < b.device; });
  out << "Found " << ports.size() << " serial ports\n";
  for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
    out << "Serial port " << it->device << "\n";
    try {
      return openAndConnect(it->device, baudrate, inv, options, out);
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {  // Error or a SerialError mid-way
      out << it->device << " failed to connect: " << e.what() << "\n";
    }
  }
  throw Error(base::format(
      "Could not connect to an Espressif device on any of the %d available serial ports.",
      static_cast<int>(ports.size())));
}

// Switches chip and port back to `rate`, so that the next session, which
// starts there, finds the loader; an interrupted run too (the rate change
// itself is not interruptible). Never throws: when the chip does not
// follow, a warning says so.
void returnToRate(RomLoader& loader, int rate, std::ostream& out) {
  const int current = loader.baudrate();
  if (current == rate) return;
  out << "Changing baud rate back to " << rate << "\n" << std::flush;
  try {
    loader.changeBaudrate(rate);
  } catch (const std::exception& e) {
    out << "WARNING: the ESP32 may still be at " << current << " baud: " << e.what() << "\n";
  }
}

Esp32Description detect(RomLoader& loader, int baudrate, std::ostream& out) {
  out << "Detecting chip type... " << std::flush;
  const std::uint32_t magic = loader.readReg(MAGIC_REGISTER);
  const ChipFacts* chip = chipByMagic(magic);
  if (!chip) {
    out << "unknown\n";
    throw Error(base::format(
        "Unexpected chip magic value 0x%08x: not an Espressif chip this flasher knows", magic));
  }
  out << chip->name << "\n";
  if (!chip->supported) {
    throw Error(std::string("This flasher supports only the ESP32; the chip is an ") + chip->name);
  }
  Esp32Registers regs;
  for (std::uint32_t i = 1; i < regs.efuse.size(); ++i) {
    regs.efuse[i] = loader.readReg(chip->efuseBase + 4 * i);
  }
  regs.date = loader.readReg(chip->dateRegister);
  regs.clkdiv = loader.readReg(chip->uartClkdiv);
  return describeEsp32(regs, baudrate);
}

class Progress {
 public:
  Progress(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}
  void show(std::uint32_t address, int percent) {
    const std::string line = base::format("Writing at 0x%08x... (%d %%)", address, percent);
    if (terminal_) {
      out_ << "\r" << line << std::flush;
      shown_ = true;
    } else {
      out_ << line << "\n" << std::flush;  // a reader at the end of a pipe follows it
    }
  }
  // An interrupted write ends its line too.
  ~Progress() { finish(); }
  void finish() {
    if (shown_) out_ << "\n";
    shown_ = false;
  }

 private:
  std::ostream& out_;
  bool terminal_;
  bool shown_ = false;
};

ImageWriteStats writeImage(RomLoader& loader, const Image& image, const Settings& s,
                           std::ostream& out, bool terminal,
                           const std::function<void(std::uint64_t written)>& advanced) {
  const std::uint32_t blockSize = esp32Facts().romBlockSize;
  const auto size = static_cast<std::uint32_t>(image.data.size());
  // The chip erases whole sectors: exactly those the image covers, so at an
  // unaligned offset also the head of the first one.
  const std::uint32_t firstSector = image.offset / SECTOR_SIZE * SECTOR_SIZE;
  const std::uint64_t end = (static_cast<std::uint64_t>(image.offset) + size + SECTOR_SIZE - 1) /
                            SECTOR_SIZE * SECTOR_SIZE;
  const auto eraseSize = static_cast<std::uint32_t>(end - image.offset);
  if (firstSector != image.offset) {
    out << base::format(
               "Flash address 0x%08x is not aligned to a 0x%x byte sector; 0x%x bytes before it "
               "will be erased",
               image.offset, SECTOR_SIZE, image.offset - firstSector)
        << "\n"
        << base::format("Flash will be erased from 0x%08x to 0x%08x", firstSector,
                        static_cast<std::uint32_t>(end - 1))
        << "\n";
  }

  const std::string fileMd5 = base::md5Hex(image.data);
  const std::vector<std::uint8_t> z = compress9(image.data);
  const auto zsize = static_cast<std::uint32_t>(z.size());
  out << base::format("Compressed %u bytes to %u...", size, zsize) << "\n";

  const std::uint32_t blocks = (zsize + blockSize - 1) / blockSize;

  const auto start = Clock::now();
  // Each block stands for about blockSize x size / zsize image bytes.
  const auto blockTimeout = loader.scaledTimeout(
      s.eraseWriteSecondsPerMB, static_cast<std::uint64_t>(blockSize) * size / zsize);
  Progress progress(out, terminal);
  std::uint64_t reported = 0;  // what `advanced` was told, which never goes back
  Clock::time_point dataStart;
  std::uint64_t sentBefore = 0;
  for (int restarts = 0;; ++restarts) {
    try {
      loader.flashDeflBegin(eraseSize, blocks, blockSize, image.offset,
                            loader.scaledTimeout(s.eraseWriteSecondsPerMB, eraseSize));
      dataStart = Clock::now();
      sentBefore = loader.bytesSent();
      for (std::uint32_t seq = 0; seq < blocks; ++seq) {
        const std::uint64_t done = std::min<std::uint64_t>(
            static_cast<std::uint64_t>(seq) * blockSize * size / zsize, size);
        progress.show(static_cast<std::uint32_t>(image.offset + done),
                      static_cast<int>(100ull * (seq + 1) / blocks));
        const std::uint32_t from = seq * blockSize;
        const std::uint32_t n = std::min(blockSize, zsize - from);
        loader.flashDeflData(z.data() + from, n, seq, blockTimeout);
        const std::uint64_t written = std::min<std::uint64_t>(
            static_cast<std::uint64_t>(seq + 1) * blockSize * size / zsize, size);
        if (advanced && written > reported) advanced(reported = written);
      }
      break;
    } catch (const ReplyLost& e) {
      // The chip may have taken the block: sent again, it would enter the
      // compressed stream twice. The image starts over from its BEGIN, which
      // erases its sectors again.
      progress.finish();
      if (restarts >= IMAGE_RESTARTS) {
        throw Error(std::string(e.what()) + " (the image was started over " +
                    std::to_string(IMAGE_RESTARTS) + " times already)");
      }
      out << e.what() << "; writing the image at " << base::format("0x%08x", image.offset)
          << " again from its start\n"
          << std::flush;
    }
  }
  ImageWriteStats stats{image.offset,
                        size,
                        zsize,
                        blocks,
                        loader.bytesSent() - sentBefore,
                        secondsSince(dataStart),
                        secondsSince(start)};
  progress.finish();
  const double seconds = stats.seconds;
  const std::string rate =
      seconds > 0 ? base::format(" (effective %.1f kbit/s)", size * 8.0 / seconds / 1000.0) : "";
  out << base::format("Wrote %u bytes (%u compressed) at 0x%08x in %.1f seconds%s...", size, zsize,
                      image.offset, seconds, rate.c_str())
      << "\n";

  const std::string flashMd5 = loader.flashMd5(image.offset, size);
  if (flashMd5 == fileMd5) {
    out << "Hash of data verified.\n";
    return stats;
  }
  out << "File  md5: " << fileMd5 << "\n";
  out << "Flash md5: " << flashMd5 << "\n";
  out << "MD5 of 0xFF is " << base::md5Hex(std::vector<std::uint8_t>(size, 0xFF)) << "\n";
  throw Error("MD5 of file does not match data in flash!");
}

// The flash is about to be erased or written: the caller is told, and an
// interrupt already asked for still ends the run before it.
void beginFlashing(const Options& options) {
  if (options.flashing) options.flashing();
  if (options.interrupt && options.interrupt->load()) throw Interrupted();
}

void writeFlash(RomLoader& loader, const Invocation& inv, const std::vector<Image>& images,
                const Options& options, std::ostream& out, bool terminal) {
  const Settings& s = options.settings;
  if (inv.eraseAll) {
    out << "Erasing flash (this may take a while)...\n" << std::flush;
    const auto start = Clock::now();
    // The ROM has no chip-erase command: FLASH_BEGIN erases its whole range
    // at once, and no data follows.
    loader.flashBegin(s.flashSize, 0, esp32Facts().romBlockSize, 0,
                      loader.scaledTimeout(s.eraseWriteSecondsPerMB, s.flashSize));
    out << base::format("Chip erase completed successfully in %.1fs", secondsSince(start)) << "\n";
  }
  std::uint64_t total = 0;
  for (const Image& image : images) total += image.data.size();
  std::uint64_t before = 0;  // bytes of the images already written
  for (const Image& image : images) {
    if (image.empty()) {
      out << "WARNING: File " << image.path << " is empty\n";
      continue;
    }
    std::function<void(std::uint64_t)> advanced;
    if (options.progress) {
      advanced = [&](std::uint64_t written) { options.progress(before + written, total); };
    }
    const ImageWriteStats stats = writeImage(loader, image, s, out, terminal, advanced);
    before += image.data.size();
    if (options.writeStats) options.writeStats->push_back(stats);
  }
  out << "\nLeaving...\n";
}

void eraseRegion(RomLoader& loader, const Invocation& inv, const Settings& s, std::ostream& out) {
  out << "Erasing region (may be slow depending on size)...\n" << std::flush;
  const auto start = Clock::now();
  if (inv.eraseLength > 0) {
    loader.flashBegin(inv.eraseLength, 0, esp32Facts().romBlockSize, inv.eraseOffset,
                      loader.scaledTimeout(s.eraseRegionSecondsPerMB, inv.eraseLength));
  }
  out << base::format("Erase completed successfully in %.1f seconds.", secondsSince(start)) << "\n";
}

// Steps 5 to 10 on a connected chip; `startBaud` is the rate the
// connection began at, the one the chip is left at.
void runConnected(RomLoader& loader, const Invocation& inv, const std::vector<Image>& images,
                  const Options& options, std::ostream& out, bool terminal, int startBaud) {
  const Settings& s = options.settings;

  // 5. What the chip is.
  const Esp32Description chip = detect(loader, loader.baudrate(), out);
  const std::string mac = formatMac(chip.mac);
  out << "Chip is " << chip.chipName << "\n";
  out << "Features: " << chip.features << "\n";
  out << "Crystal is " << chip.crystalMHz << "MHz\n";
  out << "MAC: " << mac << "\n";
  if (options.chipMac) options.chipMac(mac);
  out << "Using the ROM loader (no stub)\n";

  // 7. The requested rate, when it is above the one the chip answered at.
  if (inv.baudrate > loader.baudrate()) {
    out << "Changing baud rate to " << inv.baudrate << "\n" << std::flush;
    loader.changeBaudrate(inv.baudrate);
    out << "Changed.\n";
  }

  // 8.-9. The sub-command.
  switch (inv.command) {
    case Invocation::Command::WriteFlash:
      out << "Configuring flash size...\n";
      loader.spiAttach();
      loader.spiSetParams(s.flashSize);
      beginFlashing(options);
      writeFlash(loader, inv, images, options, out, terminal);
      break;
    case Invocation::Command::EraseRegion:
      loader.spiAttach();
      loader.spiSetParams(s.flashSize);
      beginFlashing(options);
      eraseRegion(loader, inv, s, out);
      break;
    case Invocation::Command::ReadMac:
      out << "MAC: " << mac << "\n";
      break;
  }

  // 10. Leave the chip as asked, at the rate the session started at; 11. the
  // port closes with the link.
  returnToRate(loader, startBaud, out);
  if (inv.stayInLoader) {
    out << "Staying in bootloader.\n";
  } else {
    out << "Hard resetting via RTS pin...\n" << std::flush;
    loader.hardReset();
  }
}

void runChecked(const std::vector<std::string>& args, const Options& options, std::ostream& out) {
  const Settings& s = options.settings;
  const bool terminal =
      options.terminal.value_or(options.out == nullptr && ::isatty(STDOUT_FILENO));

  // 1. The vector, before any port is touched.
  const Invocation inv = parseInvocation(args);
  std::vector<Image> images;
  if (inv.command == Invocation::Command::WriteFlash) images = loadImages(inv.images, s.flashSize);
  if (inv.command == Invocation::Command::EraseRegion) {
    checkEraseRegion(inv.eraseOffset, inv.eraseLength, s.flashSize);
  }

  // 2.-4. Banner, port, connection.
  out << banner() << "\n";
  const int connectBaud = std::min(CONNECT_BAUD, inv.baudrate);
  Link link = choosePort(inv, connectBaud, options, out);
  RomLoader& loader = *link.loader;
  try {
    runConnected(loader, inv, images, options, out, terminal, connectBaud);
  } catch (...) {
    returnToRate(loader, connectBaud, out);
    throw;
  }
  out << std::flush;
}

}  // namespace

std::string banner() { return "zalt-esp 1.0 (ESP32 ROM-loader flasher)"; }

void run(const std::vector<std::string>& args, const Options& options) {
  std::ostream& out = options.out ? *options.out : std::cout;
  try {
    runChecked(args, options, out);
  } catch (const Error&) {
    out << std::flush;
    throw;
  } catch (const std::exception& e) {  // serial failures and the like
    out << std::flush;
    throw Error(e.what());
  }
}

}  // namespace espflash
