/*
 * Emulates the byte-level side of an ESP32 ROM serial loader over an in-memory flash image. Host
 * bytes pass through decode(), which un-SLIPs frames and gives each packet to handlePacket(); that
 * logs the command, applies the sync gate and fault settings, runs execute(), and has send() queue
 * the framed reply in pending_ for poll() to release once due. Flash and RAM downloads run as one
 * open Session at a time: a begin command opens it, data blocks advance its sequence number, and
 * an end command or any new begin closes it. sessions_ keeps one record per flash session so
 * regionsWritten() can digest what was written, and the reset methods restore the loader's link,
 * session and register state.
 */
#include "sim/esp32_rom_device.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/digest.h"

namespace sim {
namespace {

constexpr std::uint8_t SLIP_END = 0xC0;
constexpr std::uint8_t SLIP_ESC = 0xDB;
// Largest frame kept: the 8-byte header plus the largest size a 16-bit field can state.
constexpr std::size_t MAX_PACKET = 8 + 65535;
// Only this many data bytes of each command are kept in the command log; dataLength keeps the full
// count.
constexpr std::size_t LOGGED_HEAD = 64;
constexpr std::uint32_t SYNC_VALUE = 0x20120707;
constexpr std::uint32_t CHIP_MAGIC_ADDRESS = 0x40001000;
constexpr std::uint32_t CHIP_MAGIC = 0x00F01D83;
constexpr std::uint32_t EFUSE_BASE = 0x3FF5A000;
constexpr std::uint32_t EFUSE_BASE_ALT = 0x6001A000;
constexpr std::uint32_t APB_DATE_ADDRESS = 0x3FF6607C;
constexpr std::uint32_t UART_CLKDIV_ADDRESS = 0x3FF40014;
constexpr std::uint32_t UART_DATE_ADDRESS = 0x60000078;
constexpr std::uint32_t UART_DATE = 0x15122500;
constexpr std::uint8_t NOISE[] = {0x00, 0xFF, 0x55, 'z', '\r', '\n'};

// Reads the little-endian 32-bit word at word position `index` (byte offset 4 × index); callers
// check the length first.
std::uint32_t word(const std::uint8_t* data, std::size_t index) {
  const std::uint8_t* p = data + 4 * index;
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Appends the low `bytes` bytes of `value`, least significant first.
void putLe(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Frames one packet: a C0 on each side, with C0 inside sent as DB DC and DB sent as DB DD.
void slipEncode(const std::vector<std::uint8_t>& packet, std::vector<std::uint8_t>& out) {
  out.push_back(SLIP_END);
  for (std::uint8_t b : packet) {
    if (b == SLIP_END) {
      out.push_back(SLIP_ESC);
      out.push_back(0xDC);
    } else if (b == SLIP_ESC) {
      out.push_back(SLIP_ESC);
      out.push_back(0xDD);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(SLIP_END);
}

// A valid SYNC body is exactly 36 bytes: the four fixed head bytes, then 32 bytes of 0x55.
bool isSyncPattern(const std::uint8_t* data, std::size_t n) {
  static constexpr std::uint8_t HEAD[] = {0x07, 0x07, 0x12, 0x20};
  if (n != 36 || !std::equal(std::begin(HEAD), std::end(HEAD), data)) return false;
  return std::all_of(data + 4, data + 36, [](std::uint8_t b) { return b == 0x55; });
}

// Seeded with 0xEF and XORed with each block byte; e.g. the block {0x01, 0x02} gives 0xEF ^ 0x01 ^
// 0x02 = 0xEC.
std::uint8_t dataChecksum(const std::uint8_t* data, std::size_t n) {
  std::uint8_t sum = 0xEF;
  for (std::size_t i = 0; i < n; ++i) sum ^= data[i];
  return sum;
}

}  // namespace

// ---------------------------------------------------------------- profiles

EfuseProfile EfuseProfile::v1() {
  EfuseProfile p;
  p.words = {0x00000000, 0xC4123456, 0x00F5240A, 0x0000A000, 0x00000000, 0x00000000, 0x00000000};
  p.apbDate = 0x16042000;
  return p;
}

EfuseProfile EfuseProfile::v3() {
  // Built from v1, changing only the words and date set below.
  EfuseProfile p = v1();
  p.words[3] = 0x0000A200;
  p.words[5] = 0x00100000;
  p.apbDate = 0x96042000;
  return p;
}

EfuseProfile EfuseProfile::singleCore() {
  EfuseProfile p = v1();
  p.words[3] |= 0x1;
  return p;
}

EfuseProfile EfuseProfile::noBluetooth() {
  EfuseProfile p = v1();
  p.words[3] |= 0x2;
  return p;
}

// Packs MAC bytes 2–5 into word 1 (high to low), bytes 0–1 into the low 16 bits of word 2, and
// base::crc8 of all six into bits 16–23 of word 2, keeping word 2's top byte. E.g.
// 24:0A:C4:12:34:56 gives word 1 = 0xC4123456 and word 2 low half = 0x240A.
EfuseProfile EfuseProfile::withMac(const std::array<std::uint8_t, 6>& mac) const {
  EfuseProfile p = *this;
  p.words[1] = static_cast<std::uint32_t>(mac[2]) << 24 | static_cast<std::uint32_t>(mac[3]) << 16 |
               static_cast<std::uint32_t>(mac[4]) << 8 | mac[5];
  p.words[2] = (p.words[2] & 0xFF000000u) |
               static_cast<std::uint32_t>(base::crc8(mac.data(), mac.size())) << 16 |
               static_cast<std::uint32_t>(mac[0]) << 8 | mac[1];
  return p;
}

// Reverses withMac's packing; the checksum byte is not read back or checked.
std::array<std::uint8_t, 6> EfuseProfile::mac() const {
  const std::uint32_t w1 = words[1], w2 = words[2];
  return {static_cast<std::uint8_t>(w2 >> 8),  static_cast<std::uint8_t>(w2),
          static_cast<std::uint8_t>(w1 >> 24), static_cast<std::uint8_t>(w1 >> 16),
          static_cast<std::uint8_t>(w1 >> 8),  static_cast<std::uint8_t>(w1)};
}

// ---------------------------------------------------------------- session

struct Esp32RomDevice::Session {
  enum class Mode { Plain, Deflate, Mem } mode = Mode::Plain;
  std::uint32_t offset = 0;
  std::uint32_t eraseSize = 0;
  std::uint32_t packets = 0;
  std::uint32_t blockSize = 0;
  std::uint32_t nextSeq = 0;
  // Lets each data block update this session's length in sessions_ while the session is open.
  std::size_t record = 0;    // index into sessions_ (flash sessions)
  // Highest byte count past `offset` written; for deflate, the bytes inflated so far.
  std::uint64_t extent = 0;  // bytes from `offset` written so far
  // Deflate only.
  z_stream zs{};
  bool inflating = false;
  bool streamEnded = false;
  // Once set, every later deflate block in this session fails without inflating.
  bool failed = false;

  // Releases zlib state only when inflateInit succeeded, which is what `inflating` records.
  ~Session() {
    if (inflating) inflateEnd(&zs);
  }
};

// ---------------------------------------------------------------- device

Esp32RomDevice::Esp32RomDevice(Esp32RomSettings settings, Clock::time_point now)
    : settings_(std::move(settings)),
      flashSizeParam_(settings_.defaultFlashSizeParam),
      flash_(settings_.flashSize, 0xFF),
      touched_((settings_.flashSize + SECTOR_SIZE - 1) / SECTOR_SIZE, false),
      random_(settings_.seed) {
  // The flash starts all 0xFF, the erased state, and touched_ has one entry per sector with the
  // count rounded up; the banner is output before any host byte.
  if (settings_.banner)
    emit(reinterpret_cast<const std::uint8_t*>(settings_.bannerText.data()),
         settings_.bannerText.size());
}

Esp32RomDevice::~Esp32RomDevice() = default;

void Esp32RomDevice::receive(const std::uint8_t* data, std::size_t n, Clock::time_point now) {
  // Releases replies already due before decoding, so they come before anything the new bytes
  // cause; the second poll releases replies due at once, e.g. with no latency or delay.
  poll(now);
  for (std::size_t i = 0; i < n; ++i) decode(data[i], now);
  poll(now);
}

void Esp32RomDevice::poll(Clock::time_point now) {
  pending_.release(now, [this](const std::vector<std::uint8_t>& bytes) { emit(bytes); });
}

void Esp32RomDevice::resetToLoader(Clock::time_point now) {
  // Drops queued replies so nothing from before the reset reaches the host.
  pending_.clear();
  slip_ = SlipDecoder{};
  state_ = State::Loader;
  synced_ = false;
  attached_ = false;
  closeSession();
  baud_ = INITIAL_BAUD;
  // linkBaud_ at 0 means the device never asked for a rate, so it stays 0; once set, the reset
  // brings it back to the initial rate.
  if (linkBaud_ != 0) linkBaud_ = INITIAL_BAUD;
  flashSizeParam_ = settings_.defaultFlashSizeParam;
  writtenRegisters_.clear();
  if (settings_.banner)
    emit(reinterpret_cast<const std::uint8_t*>(settings_.bannerText.data()),
         settings_.bannerText.size());
}

void Esp32RomDevice::resetToApp(Clock::time_point now) {
  resetToLoader(now);
  // resetToLoader printed the loader banner; the application prints its own.
  takeOutput();
  state_ = State::Application;
  emit(reinterpret_cast<const std::uint8_t*>(settings_.appBanner.data()),
       settings_.appBanner.size());
}

std::uint32_t Esp32RomDevice::readRegister(std::uint32_t address) const {
  // Values written with WRITE_REG shadow every other source, including the eFuse words.
  if (auto it = writtenRegisters_.find(address); it != writtenRegisters_.end()) return it->second;
  // eFuse words appear at both bases, only at word-aligned addresses; e.g. base + 8 reads
  // words[2].
  for (std::uint32_t base : {EFUSE_BASE, EFUSE_BASE_ALT}) {
    if (address >= base && address < base + 4 * settings_.efuse.words.size() &&
        (address - base) % 4 == 0)
      return settings_.efuse.words[(address - base) / 4];
  }
  switch (address) {
    case CHIP_MAGIC_ADDRESS:
      return CHIP_MAGIC;
    case APB_DATE_ADDRESS:
      return settings_.efuse.apbDate;
    case UART_CLKDIV_ADDRESS:
      // Derived from the current loader baud rate; e.g. 115200 gives 40,000,000 / 115200 ≈ 347.2,
      // rounded to 347.
      return static_cast<std::uint32_t>(std::lround(40'000'000.0 / baud_));
    case UART_DATE_ADDRESS:
      return UART_DATE;
    default:
      return 0;
  }
}

bool Esp32RomDevice::sectorTouched(std::uint32_t sector) const {
  return sector < touched_.size() && touched_[sector];
}

std::vector<Esp32RomDevice::Region> Esp32RomDevice::regionsWritten() const {
  std::vector<Region> regions;
  for (const SessionRecord& s : sessions_) {
    // Sessions that never wrote a byte are left out.
    if (s.length == 0) continue;
    regions.push_back(Region{s.offset, s.length, base::md5Hex(flash_.data() + s.offset, s.length)});
  }
  return regions;
}

// SLIP: bytes outside a frame are noise; C0 C0 is no packet (the second C0
// opens the next frame); DB followed by anything but DC/DD drops the frame;
// over-long frames are dropped.
void Esp32RomDevice::decode(std::uint8_t byte, Clock::time_point now) {
  SlipDecoder& d = slip_;
  // Bytes past MAX_PACKET are not stored; the flag makes the closing C0 discard the whole frame.
  auto push = [&d](std::uint8_t b) {
    if (d.packet.size() >= MAX_PACKET)
      d.overflow = true;
    else
      d.packet.push_back(b);
  };
  switch (d.state) {
    case SlipDecoder::State::Outside:
      if (byte == SLIP_END) {
        d.state = SlipDecoder::State::Inside;
        d.packet.clear();
        d.overflow = false;
      }
      break;
    case SlipDecoder::State::Inside:
      if (byte == SLIP_END) {
        // An empty frame with no overflow keeps the decoder Inside, so the second C0 of C0 C0
        // opens the next frame.
        if (d.packet.empty() && !d.overflow) break;
        d.state = SlipDecoder::State::Outside;
        if (!d.overflow) handlePacket(d.packet, now);
        d.packet.clear();
      } else if (byte == SLIP_ESC) {
        d.state = SlipDecoder::State::Escape;
      } else {
        push(byte);
      }
      break;
    case SlipDecoder::State::Escape:
      if (byte == 0xDC || byte == 0xDD) {
        push(byte == 0xDC ? SLIP_END : SLIP_ESC);
        d.state = SlipDecoder::State::Inside;
      } else {
        // A bad escape drops the frame; bytes up to the next C0 are then treated as noise, and
        // that C0 opens a new frame.
        d.state = SlipDecoder::State::Outside;
        d.packet.clear();
      }
      break;
  }
}

void Esp32RomDevice::handlePacket(const std::vector<std::uint8_t>& packet, Clock::time_point now) {
  // In Application or RamCode state the loader ignores every packet, and none is logged.
  if (state_ != State::Loader) return;
  if (packet.size() < 8 || packet[0] != 0x00) return;
  const std::uint8_t opcode = packet[1];
  // Header: byte 0 is the direction (0x00 from the host), byte 1 the opcode, bytes 2–3 the
  // little-endian data size, bytes 4–7 the checksum; data follows.
  const std::uint16_t size = static_cast<std::uint16_t>(packet[2] | packet[3] << 8);
  const std::uint32_t checksum = word(packet.data(), 1);
  const std::uint8_t* data = packet.data() + 8;
  const std::size_t n = packet.size() - 8;

  // Every well-headed packet is logged, including those ignored before sync.
  Command record;
  record.opcode = opcode;
  record.size = size;
  record.checksum = checksum;
  record.head.assign(data, data + std::min(n, LOGGED_HEAD));
  record.dataLength = n;
  record.beforeSync = !synced_;
  commands_.push_back(std::move(record));

  if (!synced_) {
    // Before sync only a well-formed SYNC is heard.
    if (opcode != static_cast<std::uint8_t>(Opcode::Sync) || size != n || !isSyncPattern(data, n))
      return;
    if (settings_.refuseSync) return;
    // The first ignoreSyncs well-formed SYNCs go unanswered before the loader syncs.
    if (syncsSeen_ < settings_.ignoreSyncs) {
      ++syncsSeen_;
      return;
    }
    synced_ = true;
  }
  // Called before the drop checks, so occurrence counts include commands whose replies are
  // dropped.
  const ReplyFault* fault = faultFor(opcode);
  // A stated size that disagrees with the received data length fails without running the command,
  // so it has no effect on the device.
  const Reply reply = size != n ? failure(ERR_INVALID) : execute(opcode, checksum, data, n);
  if (fault != nullptr && fault->kind == ReplyFault::Kind::Drop) return;
  // commands_.size() already includes this packet, so dropReplies entries are 1-based positions in
  // the command log.
  if (std::find(settings_.dropReplies.begin(), settings_.dropReplies.end(), commands_.size()) !=
      settings_.dropReplies.end())
    return;
  send(opcode, reply, now, fault);
}

const ReplyFault* Esp32RomDevice::faultFor(std::uint8_t opcode) {
  // Both counters are 0-based: a fault with occurrence 0 and no opcode hits the first command
  // acted on after sync; with an opcode, it hits the first command with that opcode.
  const std::size_t any = actedCount_++;
  const std::size_t same = opcodeCounts_[opcode]++;
  for (const ReplyFault& f : settings_.replyFaults) {
    if (f.opcode ? (*f.opcode == opcode && f.occurrence == same) : f.occurrence == any) return &f;
  }
  return nullptr;
}

Esp32RomDevice::Reply Esp32RomDevice::execute(std::uint8_t opcode, std::uint32_t checksum,
                                              const std::uint8_t* data, std::size_t n) {
  const Reply invalid = failure(ERR_INVALID);
  Reply ok;
  switch (static_cast<Opcode>(opcode)) {
    case Opcode::Sync:
      if (!isSyncPattern(data, n)) return invalid;
      ok.value = SYNC_VALUE;
      // The SYNC reply goes out as eight identical frames.
      ok.copies = 8;
      return ok;
    case Opcode::ReadReg:
      if (n != 4) return invalid;
      ok.value = readRegister(word(data, 0));
      return ok;
    case Opcode::WriteReg: {
      if (n != 16) return invalid;
      const std::uint32_t address = word(data, 0), value = word(data, 1), mask = word(data, 2);
      // Merges under the mask; e.g. current 0xFF00, value 0x00AB, mask 0x00FF stores 0xFFAB.
      writtenRegisters_[address] = (readRegister(address) & ~mask) | (value & mask);
      return ok;
    }
    case Opcode::SpiAttach:
      // 8 bytes is always accepted; a 4-byte body is accepted only when strictAttachLength is off.
      if (n != 8 && (n != 4 || settings_.strictAttachLength)) return invalid;
      attached_ = true;
      return ok;
    case Opcode::SpiSetParams:
      if (n != 24) return invalid;
      // Word 1 becomes the flash size that rangeOk enforces when strictFlashSize is set.
      flashSizeParam_ = word(data, 1);
      return ok;
    case Opcode::ChangeBaudrate: {
      if (n != 8) return invalid;
      const std::uint32_t rate = word(data, 0);
      if (rate == 0 || rate > 5'000'000) return invalid;
      if (word(data, 1) != 0)
        warnings_.push_back("CHANGE_BAUDRATE to the ROM with second word " +
                            std::to_string(word(data, 1)) + " (should be 0)");
      // baud_ changes now, e.g. for UART_CLKDIV reads, while linkBaud_ changes only when the reply
      // is released, so the reply itself goes out at the old rate.
      baud_ = static_cast<int>(rate);
      ok.baudAfter = baud_;
      return ok;
    }
    case Opcode::FlashBegin:
    case Opcode::FlashDeflBegin:
      return beginWrite(opcode == static_cast<std::uint8_t>(Opcode::FlashDeflBegin), data, n);
    case Opcode::FlashData:
    case Opcode::FlashDeflData:
      return writeData(opcode == static_cast<std::uint8_t>(Opcode::FlashDeflData), checksum, data,
                       n);
    case Opcode::FlashEnd:
    case Opcode::FlashDeflEnd:
      return endWrite(data, n);
    case Opcode::SpiFlashMd5:
      return md5(data, n);
    case Opcode::MemBegin:
    case Opcode::MemData:
    case Opcode::MemEnd:
      return memCommand(opcode, checksum, data, n);
  }
  return invalid;  // unsupported opcode (stub-only commands included)
}

bool Esp32RomDevice::rangeOk(std::uint64_t offset, std::uint64_t length) const {
  // Sums in 64 bits so offset plus length cannot wrap past the flash size.
  const std::uint64_t end = offset + length;
  if (end > flash_.size()) return false;
  return !settings_.strictFlashSize || end <= flashSizeParam_;
}

Esp32RomDevice::Reply Esp32RomDevice::failure(std::uint8_t error) {
  Reply r;
  r.status = 1;
  r.error = error;
  return r;
}

// A data packet (16-byte sub-header, then the block) against the open
// session: the checksum first (a bad one leaves the sequence where it is, so
// the block may be sent again), then the sequence number and the length.
std::uint8_t Esp32RomDevice::checkBlock(const Session& s, std::uint32_t checksum,
                                        const std::uint8_t* data, std::size_t n) {
  const std::uint32_t length = word(data, 0), seq = word(data, 1);
  // Callers guarantee n >= 16; the checksum covers only the block after the 16-byte sub-header.
  if (checksum != dataChecksum(data + 16, n - 16)) return ERR_CHECKSUM;
  // The sequence must be the next expected one and below the packet count from the begin command.
  if (seq != s.nextSeq || seq >= s.packets) return ERR_INVALID;
  // The stated length must match the block received and not exceed the session's block size, so a
  // shorter last block passes.
  if (length != n - 16 || length > s.blockSize) return ERR_INVALID;
  return 0;
}

void Esp32RomDevice::closeSession() { session_.reset(); }

Esp32RomDevice::Reply Esp32RomDevice::beginWrite(bool deflate, const std::uint8_t* data,
                                                 std::size_t n) {
  Reply r;
  // Flash writes need an earlier SPI_ATTACH in this loader run.
  if (!attached_) {
    return failure(ERR_FAILED);
  }
  if (n != 16) {
    return failure(ERR_INVALID);
  }
  const std::uint32_t eraseSize = word(data, 0), packets = word(data, 1), blockSize = word(data, 2),
                      offset = word(data, 3);
  if (!rangeOk(offset, eraseSize)) {
    return failure(ERR_FAILED);
  }
  // Closes any open session first; its record stays in sessions_ with the length it reached.
  closeSession();
  // Every sector the range touches is erased, at once.
  if (eraseSize > 0) {
    const std::uint32_t first = offset / SECTOR_SIZE;
    // Sectors only partly covered are erased whole; e.g. offset SECTOR_SIZE - 1 with eraseSize 2
    // erases sectors 0 and 1.
    const std::uint32_t last = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(offset) + eraseSize - 1) / SECTOR_SIZE);
    for (std::uint32_t s = first; s <= last; ++s) {
      const std::size_t begin = static_cast<std::size_t>(s) * SECTOR_SIZE;
      const std::size_t end = std::min(flash_.size(), begin + SECTOR_SIZE);
      std::fill(flash_.begin() + static_cast<std::ptrdiff_t>(begin),
                flash_.begin() + static_cast<std::ptrdiff_t>(end), 0xFF);
      touched_[s] = true;
      ++stats_.sectorsErased;
    }
    // The reply is held back by the per-sector erase time times the number of sectors erased.
    r.delay = settings_.eraseTimePerSector * (last - first + 1);
  }
  session_ = std::make_unique<Session>();
  session_->mode = deflate ? Session::Mode::Deflate : Session::Mode::Plain;
  session_->offset = offset;
  session_->eraseSize = eraseSize;
  session_->packets = packets;
  session_->blockSize = blockSize;
  session_->record = sessions_.size();
  // Recorded with length 0, which regionsWritten skips until a block writes data.
  sessions_.push_back(SessionRecord{offset, 0});
  if (deflate) {
    if (inflateInit(&session_->zs) != Z_OK) throw std::runtime_error("zlib inflateInit failed");
    session_->inflating = true;
  }
  return r;
}

Esp32RomDevice::Reply Esp32RomDevice::writeData(bool deflate, std::uint32_t checksum,
                                                const std::uint8_t* data, std::size_t n) {
  Reply r;
  const Session::Mode mode = deflate ? Session::Mode::Deflate : Session::Mode::Plain;
  // The data opcode must match the open session's mode, so a deflate block sent to a plain session
  // fails.
  if (!session_ || session_->mode != mode || n < 16) return failure(ERR_INVALID);
  Session& s = *session_;
  // A rejected block leaves nextSeq unchanged, so the same sequence number can be sent again.
  if (const std::uint8_t error = checkBlock(s, checksum, data, n)) return failure(error);
  const std::uint32_t length = word(data, 0), seq = word(data, 1);
  const std::uint8_t* block = data + 16;
  const std::size_t blockLength = n - 16;

  if (mode == Session::Mode::Plain) {
    // Each block lands at offset + seq × blockSize; e.g. offset 0x10000, blockSize 0x400, seq 2
    // writes at 0x10800.
    const std::uint64_t address =
        static_cast<std::uint64_t>(s.offset) + static_cast<std::uint64_t>(seq) * s.blockSize;
    if (address + length > flash_.size()) return failure(ERR_FAILED);
    if (!program(static_cast<std::uint32_t>(address), block, length))
      return failure(ERR_FLASH_WRITE);
    s.extent = std::max<std::uint64_t>(s.extent, address + length - s.offset);
  } else {
    if (s.failed) return failure(ERR_DEFLATE);
    if (!s.streamEnded) {
      // Bytes after the end of the zlib stream (padding) are ignored.
      std::uint8_t out[16384];
      s.zs.next_in = const_cast<Bytef*>(block);
      s.zs.avail_in = static_cast<uInt>(blockLength);
      // Keeps inflating while input remains or the last pass filled the buffer, since a full
      // buffer may mean more output is pending.
      while (s.zs.avail_in > 0 || s.zs.avail_out == 0) {
        s.zs.next_out = out;
        s.zs.avail_out = sizeof out;
        const int ret = inflate(&s.zs, Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
          s.failed = true;
          return failure(ERR_DEFLATE);
        }
        const std::size_t produced = sizeof out - s.zs.avail_out;
        // Inflated output may not go past the erased size given to the begin command.
        if (s.extent + produced > s.eraseSize) {
          s.failed = true;
          return failure(ERR_DEFLATE);
        }
        if (produced > 0 &&
            !program(static_cast<std::uint32_t>(s.offset + s.extent), out, produced)) {
          s.failed = true;
          return failure(ERR_FLASH_WRITE);
        }
        s.extent += produced;
        if (ret == Z_STREAM_END) {
          s.streamEnded = true;
          break;
        }
        // Z_BUF_ERROR means zlib could make no progress with this input, so it waits for the next
        // block.
        if (ret == Z_BUF_ERROR) break;
      }
    }
  }
  // Each accepted block copies the extent into the session record; after the stream ends, blocks
  // are still accepted and counted without writing.
  sessions_[s.record].length = static_cast<std::uint32_t>(s.extent);
  ++s.nextSeq;
  ++stats_.blocks;
  return r;
}

Esp32RomDevice::Reply Esp32RomDevice::endWrite(const std::uint8_t* data, std::size_t n) {
  Reply r;
  if (n != 4 || word(data, 0) > 1) {
    return failure(ERR_INVALID);
  }
  // Reboot (0) or run the user code (1): either way the loader answers, then
  // the application runs and the loader hears nothing more.
  closeSession();
  // The reply to this command still goes out, because send() runs after execute().
  state_ = State::Application;
  return r;
}

Esp32RomDevice::Reply Esp32RomDevice::md5(const std::uint8_t* data, std::size_t n) {
  Reply r;
  // A missing attach reports ERR_FAILED before the length is checked.
  if (!attached_ || n != 16) return failure(attached_ ? ERR_INVALID : ERR_FAILED);
  const std::uint32_t address = word(data, 0), size = word(data, 1);
  if (!rangeOk(address, size)) {
    return failure(ERR_FLASH_READ);
  }
  const std::string hex = base::md5Hex(flash_.data() + address, size);
  // The digest is returned as 32 ASCII hex characters in the reply payload.
  r.payload.assign(hex.begin(), hex.end());
  return r;
}

Esp32RomDevice::Reply Esp32RomDevice::memCommand(std::uint8_t opcode, std::uint32_t checksum,
                                                 const std::uint8_t* data, std::size_t n) {
  Reply r;
  switch (static_cast<Opcode>(opcode)) {
    case Opcode::MemBegin:
      if (n != 16) return failure(ERR_INVALID);
      // Starting a RAM download closes any open flash session.
      closeSession();
      session_ = std::make_unique<Session>();
      session_->mode = Session::Mode::Mem;
      session_->eraseSize = word(data, 0);
      session_->packets = word(data, 1);
      session_->blockSize = word(data, 2);
      session_->offset = word(data, 3);
      return r;
    case Opcode::MemData: {
      if (!session_ || session_->mode != Session::Mode::Mem || n < 16) return failure(ERR_INVALID);
      Session& s = *session_;
      // Same checksum, sequence and length rules as a flash block.
      if (const std::uint8_t error = checkBlock(s, checksum, data, n)) return failure(error);
      ++s.nextSeq;  // RAM contents are not modelled further
      return r;
    }
    default:  // MemEnd
      if (n != 8) return failure(ERR_INVALID);
      closeSession();
      // A nonzero first word leaves the loader listening.
      if (word(data, 0) == 0) state_ = State::RamCode;  // jumps to the entry: quiet from now on
      return r;
  }
}

bool Esp32RomDevice::program(std::uint32_t address, const std::uint8_t* bytes, std::size_t n) {
  bool verified = true;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t& cell = flash_[address + i];
    // Programming can only clear bits, so a byte needing a 0 to become 1 stays different and fails
    // verification.
    cell &= bytes[i];
    verified = verified && cell == bytes[i];
  }
  for (std::uint32_t s = address / SECTOR_SIZE; n > 0 && s <= (address + n - 1) / SECTOR_SIZE; ++s)
    touched_[s] = true;
  stats_.bytesProgrammed += n;
  // The flip is applied after verification, so the write reports success while the stored byte
  // differs.
  if (settings_.flipFlashByteAt && *settings_.flipFlashByteAt >= address &&
      *settings_.flipFlashByteAt < address + n)
    flash_[*settings_.flipFlashByteAt] ^= 0x01;
  return verified;
}

std::vector<std::uint8_t> Esp32RomDevice::packetFor(std::uint8_t opcode, const Reply& reply) {
  // Replies other than READ_REG and SYNC carry a value field that only holds status, which
  // junkValue fills with a random number.
  const bool statusOnly = opcode != static_cast<std::uint8_t>(Opcode::ReadReg) &&
                          opcode != static_cast<std::uint8_t>(Opcode::Sync);
  const std::uint32_t value =
      statusOnly && settings_.junkValue ? static_cast<std::uint32_t>(random_()) : reply.value;
  std::vector<std::uint8_t> packet{0x01, opcode};
  // The size field counts the payload plus the 4 status bytes; e.g. a 32-character MD5 payload
  // gives 36.
  putLe(packet, static_cast<std::uint32_t>(reply.payload.size() + 4), 2);
  putLe(packet, value, 4);
  packet.insert(packet.end(), reply.payload.begin(), reply.payload.end());
  // Trailer: status, error code, then two zero bytes.
  packet.insert(packet.end(), {reply.status, reply.error, 0x00, 0x00});
  return packet;
}

void Esp32RomDevice::send(std::uint8_t opcode, const Reply& reply, Clock::time_point now,
                          const ReplyFault* fault) {
  if (settings_.silent) return;
  std::vector<std::uint8_t> wire;
  auto frame = [&](const std::vector<std::uint8_t>& packet) {
    if (settings_.noiseBetweenFrames) wire.insert(wire.end(), std::begin(NOISE), std::end(NOISE));
    slipEncode(packet, wire);
  };
  Clock::duration delay = settings_.replyLatency + reply.delay;
  // A Stale fault puts a reply for another opcode ahead of the real one.
  if (fault != nullptr && fault->kind == ReplyFault::Kind::Stale) {
    const std::uint8_t other = opcode == static_cast<std::uint8_t>(Opcode::SpiAttach)
                                   ? static_cast<std::uint8_t>(Opcode::ReadReg)
                                   : static_cast<std::uint8_t>(Opcode::SpiAttach);
    frame(packetFor(other, Reply{}));
  }
  if (fault != nullptr && fault->kind == ReplyFault::Kind::Delay) delay += fault->delay;
  for (int copy = 0; copy < reply.copies; ++copy) {
    std::vector<std::uint8_t> packet = packetFor(opcode, reply);
    // Corruption flips one byte of the first copy only, indexed in the packet before SLIP
    // encoding.
    if (copy == 0 && fault != nullptr && fault->kind == ReplyFault::Kind::Corrupt &&
        fault->byteIndex < packet.size())
      packet[fault->byteIndex] ^= 0xFF;
    frame(packet);
  }
  std::function<void()> after;
  if (reply.baudAfter != 0) after = [this, rate = reply.baudAfter] { linkBaud_ = rate; };
  // All frames for one command are queued as one entry, so the baud change runs only after they
  // are released.
  pending_.schedule(now + delay, std::move(wire), std::move(after));
}

}  // namespace sim
