// An ESP32 (the original chip) waiting in its serial ROM loader, as the host
// sees it on the serial link: SLIP-framed commands, replies with four status
// bytes, the eight replies to one SYNC, register reads (chip magic, eFuse
// block 0 at both bases, APB date, UART clock divider), SPI_ATTACH,
// SPI_SET_PARAMS, CHANGE_BAUDRATE, plain and compressed flash writes that
// erase on BEGIN, SPI_FLASH_MD5 answered as 32 lower-case hex characters, and
// a NOR flash (programming only clears bits) of 4 MiB by default.
//
// Modem lines are invisible on a pseudo-terminal, so the device cannot see a
// reset: it starts in the loader (printing the boot banner), and the board or
// a test calls resetToLoader() / resetToApp() out of band.
//
// Thread rules: single-threaded; the board loop calls every member.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/delayed_output.h"
#include "sim/device.h"

namespace sim {

// eFuse block 0 words and the APB date register: which chip the loader
// reports (revision, cores, Bluetooth, MAC).
struct EfuseProfile {
  std::array<std::uint32_t, 7> words{};
  std::uint32_t apbDate = 0x16042000;

  // v1.0, dual core, Bluetooth, 240 MHz, MAC 24:0a:c4:12:34:56.
  static EfuseProfile v1();
  // v3.0 (REV1, REV2 and the date register's bit 31 set).
  static EfuseProfile v3();
  static EfuseProfile singleCore();
  static EfuseProfile noBluetooth();
  // The same profile with another MAC (and its CRC-8 in word 2).
  EfuseProfile withMac(const std::array<std::uint8_t, 6>& mac) const;
  std::array<std::uint8_t, 6> mac() const;
};

// A fault on the reply to one command: the `occurrence`-th command (0 = the
// first) with `opcode` (any opcode when absent), counted over the commands the
// loader acts on (after sync).
struct ReplyFault {
  enum class Kind {
    Drop,     // no reply at all
    Corrupt,  // one byte of the packet (`byteIndex`, before SLIP escaping) XORed with 0xFF
    Stale,    // first a reply for another opcode, then the right one
    Delay,    // the reply (and everything after it) held back for `delay`
  };
  Kind kind = Kind::Drop;
  std::optional<std::uint8_t> opcode;
  std::size_t occurrence = 0;
  std::size_t byteIndex = 1;
  Clock::duration delay = std::chrono::milliseconds(0);
};

struct Esp32RomSettings {
  std::size_t flashSize = 0x400000;
  // Flash size the loader assumes until SPI_SET_PARAMS sets it.
  std::uint32_t defaultFlashSizeParam = 0x200000;
  // Ranges beyond the SPI_SET_PARAMS flash size are refused.
  bool strictFlashSize = true;
  // SPI_ATTACH must carry the ROM's 8 bytes; 4 bytes are refused.
  bool strictAttachLength = true;
  // Printed at start and on every resetToLoader().
  bool banner = true;
  std::string bannerText =
      "ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x3 "
      "(DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\nwaiting for download\r\n";
  // Printed by resetToApp() (nothing by default).
  std::string appBanner;
  EfuseProfile efuse = EfuseProfile::v1();
  // Added to every reply.
  Clock::duration replyLatency = std::chrono::milliseconds(0);
  // Erase time per 4096-byte sector, added to the BEGIN replies.
  Clock::duration eraseTimePerSector = std::chrono::milliseconds(0);

  // Faults.
  bool refuseSync = false;          // never answers SYNC ("Failed to connect")
  std::size_t ignoreSyncs = 0;      // the first N valid SYNCs go unanswered
  bool junkValue = false;           // random value field in replies other than READ_REG and SYNC
  bool noiseBetweenFrames = false;  // noise bytes before every reply frame
  std::vector<ReplyFault> replyFaults;
  // The replies to these commands are lost (the commands still act),
  // numbered from 1 over every command packet heard, SYNCs and packets
  // before sync included (as commands() lists them).
  std::vector<std::size_t> dropReplies;
  // After every write that covers this flash address, its byte is flipped
  // (the write itself reads back fine, the MD5 then differs).
  std::optional<std::uint32_t> flipFlashByteAt;
  bool silent = false;     // answers nothing; commands still act (as if every reply were lost)
  std::uint32_t seed = 1;  // for the junk values
};

class Esp32RomDevice : public Device {
 public:
  enum class Opcode : std::uint8_t {
    FlashBegin = 0x02,
    FlashData = 0x03,
    FlashEnd = 0x04,
    MemBegin = 0x05,
    MemEnd = 0x06,
    MemData = 0x07,
    Sync = 0x08,
    WriteReg = 0x09,
    ReadReg = 0x0A,
    SpiSetParams = 0x0B,
    SpiAttach = 0x0D,
    ChangeBaudrate = 0x0F,
    FlashDeflBegin = 0x10,
    FlashDeflData = 0x11,
    FlashDeflEnd = 0x12,
    SpiFlashMd5 = 0x13,
  };
  // ROM error codes (second status byte).
  static constexpr std::uint8_t ERR_INVALID = 0x05, ERR_FAILED = 0x06, ERR_CHECKSUM = 0x07,
                                ERR_FLASH_WRITE = 0x08, ERR_FLASH_READ = 0x09, ERR_DEFLATE = 0x0B;
  static constexpr std::uint32_t SECTOR_SIZE = 4096;
  static constexpr int INITIAL_BAUD = 115200;

  enum class State { Loader, Application, RamCode };

  // One decoded command packet.
  struct Command {
    std::uint8_t opcode = 0;
    std::uint16_t size = 0;          // the header's size field
    std::uint32_t checksum = 0;      // the header's checksum field
    std::vector<std::uint8_t> head;  // the data field, at most its first 64 bytes
    std::size_t dataLength = 0;      // the data field's real length
    bool beforeSync = false;         // heard before sync (and ignored)
  };
  // A stretch of flash one write session programmed, with the MD5 of what the
  // flash holds there now.
  struct Region {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::string md5;  // 32 lower-case hex characters
  };
  struct Stats {
    std::size_t sectorsErased = 0;    // sector erases (a sector erased twice counts twice)
    std::size_t bytesProgrammed = 0;  // flash bytes programmed
    std::size_t blocks = 0;           // data blocks accepted
  };

  Esp32RomDevice(Esp32RomSettings settings, Clock::time_point now);
  ~Esp32RomDevice() override;

  void receive(const std::uint8_t* data, std::size_t n, Clock::time_point now) override;
  void poll(Clock::time_point now) override;
  // The rate the device's side of the link runs at since its last change
  // (CHANGE_BAUDRATE once its reply has gone out; 115200 again after a reset
  // that followed a change); 0 while it never changed.
  int requestedBaudrate() const override { return linkBaud_; }

  // Out-of-band resets (what DTR/RTS would do on a real board). Flash
  // contents survive both.
  void resetToLoader(Clock::time_point now);
  void resetToApp(Clock::time_point now);

  Esp32RomSettings& settings() { return settings_; }

  State state() const { return state_; }
  bool synced() const { return synced_; }
  bool attached() const { return attached_; }
  int baud() const { return baud_; }
  std::uint32_t flashSizeParam() const { return flashSizeParam_; }
  std::uint32_t readRegister(std::uint32_t address) const;

  const std::vector<std::uint8_t>& flash() const { return flash_; }
  std::vector<std::uint8_t>& flash() { return flash_; }
  // True for a sector that has been erased or programmed since start.
  bool sectorTouched(std::uint32_t sector) const;
  std::vector<Region> regionsWritten() const;
  const std::vector<Command>& commands() const { return commands_; }
  const Stats& stats() const { return stats_; }
  // Things a real ROM accepts but a careful client would not do (for
  // example, CHANGE_BAUDRATE with a non-zero second word).
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  struct Reply {
    std::uint32_t value = 0;
    std::vector<std::uint8_t> payload;
    std::uint8_t status = 0;
    std::uint8_t error = 0;
    int copies = 1;
    Clock::duration delay{0};
    int baudAfter = 0;
  };
  struct Session;
  struct SlipDecoder {
    enum class State { Outside, Inside, Escape } state = State::Outside;
    std::vector<std::uint8_t> packet;
    bool overflow = false;
  };

  static Reply failure(std::uint8_t error);
  static std::uint8_t checkBlock(const Session& s, std::uint32_t checksum, const std::uint8_t* data,
                                 std::size_t n);
  void decode(std::uint8_t byte, Clock::time_point now);
  void handlePacket(const std::vector<std::uint8_t>& packet, Clock::time_point now);
  Reply execute(std::uint8_t opcode, std::uint32_t checksum, const std::uint8_t* data,
                std::size_t n);
  Reply beginWrite(bool deflate, const std::uint8_t* data, std::size_t n);
  Reply writeData(bool deflate, std::uint32_t checksum, const std::uint8_t* data, std::size_t n);
  Reply endWrite(const std::uint8_t* data, std::size_t n);
  Reply md5(const std::uint8_t* data, std::size_t n);
  Reply memCommand(std::uint8_t opcode, std::uint32_t checksum, const std::uint8_t* data,
                   std::size_t n);
  // Programs `bytes` at `address` as NOR flash does; false when the read-back
  // differs.
  bool program(std::uint32_t address, const std::uint8_t* bytes, std::size_t n);
  void send(std::uint8_t opcode, const Reply& reply, Clock::time_point now,
            const ReplyFault* fault);
  std::vector<std::uint8_t> packetFor(std::uint8_t opcode, const Reply& reply);
  const ReplyFault* faultFor(std::uint8_t opcode);
  void closeSession();
  bool rangeOk(std::uint64_t offset, std::uint64_t length) const;

  Esp32RomSettings settings_;
  DelayedOutput pending_;
  SlipDecoder slip_;
  State state_ = State::Loader;
  bool synced_ = false;
  bool attached_ = false;
  int baud_ = INITIAL_BAUD;
  int linkBaud_ = 0;
  std::size_t syncsSeen_ = 0;
  std::uint32_t flashSizeParam_;
  std::unordered_map<std::uint32_t, std::uint32_t> writtenRegisters_;
  std::vector<std::uint8_t> flash_;
  std::vector<bool> touched_;
  std::unique_ptr<Session> session_;
  struct SessionRecord {
    std::uint32_t offset;
    std::uint32_t length;
  };
  std::vector<SessionRecord> sessions_;
  std::unordered_map<std::uint8_t, std::size_t> opcodeCounts_;
  std::size_t actedCount_ = 0;
  std::vector<Command> commands_;
  Stats stats_;
  std::vector<std::string> warnings_;
  std::mt19937 random_;
};

}  // namespace sim
