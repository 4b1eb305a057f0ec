/*
 * Simulates a serial-attached board behind a pseudo-terminal, with optional loopback TCP and UDP
 * sockets, all served from one single-threaded ppoll loop in run(). Host bytes read from the
 * master side get fault injection and optional baud-rate pacing (queued in rx_), then go to the
 * device model that mode_ selects: the autopilot, the bootloader or the esp_ ROM-loader device.
 * Device output passes through the timed queues tx_ and held_ or straight into txDirect_ before
 * flushTx writes it back. A mode request becomes pendingRestart_ and is acted on only once every
 * output queue is empty; the board then passes through "booting" until bootUntil_. open() must run
 * before run(), and counters from each discarded autopilot are folded into board totals so that
 * writeState reports cumulative figures.
 */
#include "sim/board.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "proto/wire/json_writer.h"
#include "proto/wire/message.h"
#include "proto/wire/parser.h"
#include "proto/transport/serial_port.h"
#include "sim/bootloader_device.h"
#include "base/digest.h"
#include "base/files.h"
#include "sim/esp32_rom_device.h"

namespace sim {

namespace {

// Reads errno, so it must be called straight after the failing call, before anything else can
// change errno.
std::runtime_error sysError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Adds O_NONBLOCK to the existing status flags. F_SETFD sets the descriptor flags to exactly
// FD_CLOEXEC.
void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// If tcgetattr fails, the descriptor is left as it was. VMIN 1 with VTIME 0 lets a blocking read
// return as soon as one byte is there.
void makeRaw(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &tio);
  }
}

// A stand-in for the firmware the autopilot runs before anything is
// uploaded: 16 KiB that start like a vector table.
std::vector<std::uint8_t> builtInFirmware() {
  // The fill is deterministic, so every run without an image file gets the same bytes.
  std::vector<std::uint8_t> image(16384);
  std::uint32_t x = 0x20020000u;
  for (std::size_t i = 0; i < image.size(); ++i) {
    // A new 32-bit generator state is drawn every fourth byte.
    if (i % 4 == 0) x = x * 1664525u + 1013904223u;
    // Byte i takes byte i % 4 of that state, least significant first.
    image[i] = static_cast<std::uint8_t>(x >> (8 * (i % 4)));
  }
  // These eight fixed bytes overwrite the start of the generated fill.
  const std::uint8_t head[8] = {0x00, 0x00, 0x02, 0x20, 0xC1, 0x01, 0x00, 0x08};
  std::copy(std::begin(head), std::end(head), image.begin());
  return image;
}

// Only a small regular file: a FIFO or a device would hang the board.
std::vector<std::uint8_t> readFile(const std::string& path) {
  // readRegularFile reports failure by leaving data empty and giving the reason in error.
  const base::FileContents contents = base::readRegularFile(path);
  if (!contents.data) throw std::runtime_error("cannot read " + path + ": " + contents.error);
  return std::vector<std::uint8_t>(contents.data->begin(), contents.data->end());
}

// The constructor calls this only to validate the name early. startBridge and writeState call it
// again to get the actual profile.
EfuseProfile profileNamed(const std::string& name) {
  if (name == "v1") return EfuseProfile::v1();
  if (name == "v3") return EfuseProfile::v3();
  if (name == "single-core") return EfuseProfile::singleCore();
  if (name == "no-bt") return EfuseProfile::noBluetooth();
  throw std::runtime_error("unknown ESP32 profile \"" + name + "\" (v1, v3, single-core, no-bt)");
}

// "24:0a:c4:12:34:56"
std::string macText(const std::array<std::uint8_t, 6>& mac) {
  std::string text;
  for (std::uint8_t byte : mac) {
    if (!text.empty()) text += ':';
    text += base::hexOf(&byte, 1);
  }
  return text;
}

// duration_cast truncates toward zero when the clock's resolution is coarser than the fraction
// given.
Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of
// SIGPIPE. Any error other than EINTR or EAGAIN silently drops the rest.
void sendAll(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) return;  // a peer that does not read loses the rest
        continue;
      }
      return;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

// Each accepted TCP connection gets an Autopilot of its own. The destructor closes the socket, so
// erasing a client from tcpClients_ also closes its connection.
struct Board::TcpClient {
  int fd = -1;
  std::unique_ptr<Autopilot> autopilot;
  ~TcpClient() {
    if (fd >= 0) ::close(fd);
  }
};

// Inserts "-N" before the extension of the last path component. For example, "run/state.json" with
// board 2 gives "run/state-2.json". For "a.d/log" the only dot lies before the name, so the suffix
// goes at the end: "a.d/log-3". Without a slash, npos + 1 wraps to 0.
std::string perBoardPath(const std::string& path, int board) {
  const std::size_t name = path.find_last_of('/') + 1;  // 0 without a slash
  std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot <= name) dot = path.size();
  return path.substr(0, dot) + "-" + std::to_string(board) + path.substr(dot);
}

// Board numbers start at 1. With two or more boards, board 1 keeps the shared seed and MAC offset,
// while board 3 gets seed + 2 and offset + 2. The file paths are renamed for every board, board 1
// included.
BoardOptions optionsForBoard(const BoardOptions& shared, int board, int count) {
  BoardOptions o = shared;
  if (count <= 1) return o;
  for (std::string* file : {&o.stateFile, &o.logFile, &o.link}) {
    if (!file->empty()) *file = perBoardPath(*file, board);
  }
  o.seed = shared.seed + static_cast<std::uint64_t>(board - 1);
  o.espMacOffset = shared.espMacOffset + static_cast<std::uint32_t>(board - 1);
  return o;
}

// Treats the low three MAC bytes as one 24-bit number and adds offset to it. A carry past 24 bits
// is lost and the top three bytes never change: 12:34:56 + 2 gives 12:34:58, and ff:ff:ff + 1
// gives 00:00:00.
std::array<std::uint8_t, 6> macPlus(const std::array<std::uint8_t, 6>& mac, std::uint32_t offset) {
  std::array<std::uint8_t, 6> out = mac;
  std::uint32_t device =
      (std::uint32_t{mac[3]} << 16 | std::uint32_t{mac[4]} << 8 | mac[5]) + offset;
  for (std::size_t i = 5; i >= 3; --i, device >>= 8) out[i] = static_cast<std::uint8_t>(device);
  return out;
}

// When the board starts in the bootloader, apImage_ stays empty until an upload completes.
// Otherwise it holds the image file or the built-in image. An existing log file is truncated.
Board::Board(BoardModel model, BoardOptions options)
    : model_(std::move(model)),
      options_(std::move(options)),
      start_(Clock::now()),
      rng_(options_.seed) {
  if (!options_.startInBootloader) {
    apImage_ = options_.apImagePath.empty() ? builtInFirmware() : readFile(options_.apImagePath);
  }
  if (!options_.logFile.empty()) {
    log_ = std::fopen(options_.logFile.c_str(), "w");
    if (!log_) throw sysError("cannot write the log " + options_.logFile);
  }
  profileNamed(options_.espProfile);  // refuse a bad name early
}

// The clients are cleared first so that their sockets close. After a hang-up, master_ and slave_
// are already -1 and are skipped.
Board::~Board() {
  tcpClients_.clear();
  for (int fd : {master_, slave_, tcpListen_, udp_}) {
    if (fd >= 0) ::close(fd);
  }
  removeLink();
  if (log_) std::fclose(log_);
}

// Clearing linkMade_ first makes a second call a no-op, as happens after hangUp when the
// destructor runs.
void Board::removeLink() {
  if (!linkMade_) return;
  linkMade_ = false;
  // Only our own link: whatever has taken its place since stays.
  std::error_code ec;
  if (std::filesystem::read_symlink(options_.link, ec) == slavePath_ && !ec)
    ::unlink(options_.link.c_str());
}

// Returns the slave path that the host should open.
std::string Board::open() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) throw sysError("posix_openpt");
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw sysError("grantpt/unlockpt");
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) throw sysError("ptsname");
  slavePath_ = name;
  // The board keeps its own hold on the slave, so that a host closing and
  // reopening the port does not hang up the master side.
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw sysError("open " + slavePath_);
  // Both ends are made raw so that no line discipline alters the bytes. Only the master is
  // non-blocking, because readMaster and flushTx loop on it until it would block.
  makeRaw(slave_);
  makeRaw(master_);
  setNonBlocking(master_);

  // An existing symlink is replaced, but any other kind of file at that path makes open fail.
  if (!options_.link.empty()) {
    struct stat st {};
    if (::lstat(options_.link.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode))
        throw std::runtime_error(options_.link + " exists and is not a symlink");
      ::unlink(options_.link.c_str());
    }
    if (::symlink(slavePath_.c_str(), options_.link.c_str()) != 0)
      throw sysError("symlink " + options_.link);
    linkMade_ = true;
  }

  auto loopback = [](int port, const std::string& address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
      throw std::runtime_error("not an IPv4 address: " + address);
    }
    return a;
  };
  int one = 1;
  if (options_.tcpPort > 0) {
    tcpListen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (tcpListen_ < 0) throw sysError("socket");
    ::setsockopt(tcpListen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(options_.tcpPort, "127.0.0.1");
    if (::bind(tcpListen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(tcpListen_, 8) != 0) {
      throw sysError("TCP port " + std::to_string(options_.tcpPort));
    }
    setNonBlocking(tcpListen_);
  }
  if (options_.udpPort > 0) {
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (udp_ < 0) throw sysError("socket");
    ::setsockopt(udp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(options_.udpPort, options_.udpBind);
    if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw sysError("UDP port " + std::to_string(options_.udpPort));
    }
    setNonBlocking(udp_);
  }

  // start_ is reset so that every logged time and uptime counts from the opening of the port, not
  // from construction.
  Clock::time_point now = Clock::now();
  start_ = now;
  // espOnly takes precedence over startInBootloader. Passing true to startBootloader gives the
  // bootloader a zero boot time.
  if (options_.espOnly) {
    startBridge(now);
  } else if (options_.startInBootloader) {
    startBootloader(now, true);
  } else {
    startAutopilot(now);
  }
  return slavePath_;
}

double Board::since(Clock::time_point t) const {
  return std::chrono::duration<double>(t - start_).count();
}

// History entries are stored as "mode:detail". writeState splits them back apart at the first
// colon.
void Board::setMode(const std::string& mode, Clock::time_point now, const std::string& detail) {
  mode_ = mode;
  modeHistory_.emplace_back(since(now), detail.empty() ? mode : mode + ":" + detail);
  if (log_) {
    std::string line = "{\"event\": \"mode\", \"mode\": " + trov::jsonString(mode);
    if (!detail.empty()) line += ", \"detail\": " + trov::jsonString(detail);
    logEvent(line + "}");
  }
}

// Each restart builds a fresh autopilot with the same options and seed.
void Board::startAutopilot(Clock::time_point now) {
  Autopilot::Options o;
  o.calibrationSeconds = options_.calibrationTime;
  o.telemetryRate = options_.telemetryRate;
  o.seed = options_.seed;
  autopilot_ = std::make_unique<Autopilot>(model_, o, now);
  // The frame limit is the smaller of silentAfter and hangupAfter that is not negative, less the
  // frames earlier autopilots already sent, clamped at zero. For example, with silentAfter 10,
  // hangupAfter 25 and apFramesSent_ 4, the limit is 10 and the remainder is 6; with apFramesSent_
  // 12 the remainder is 0.
  long long limit = -1;
  for (long long n : {options_.silentAfter, options_.hangupAfter}) {
    if (n >= 0 && (limit < 0 || n < limit)) limit = n;
  }
  if (limit >= 0) {
    std::uint64_t used = std::min<std::uint64_t>(apFramesSent_, static_cast<std::uint64_t>(limit));
    autopilot_->setFrameLimit(static_cast<std::uint64_t>(limit) - used);
  }
  if (log_)
    autopilot_->setFrameObserver(
        [this](bool out, std::uint8_t id, const trov::Bytes& p) { logFrame(out, id, p); });
  pending_.clear();
  // Each admitted request adds an entry of time max, meaning its answer is not yet out.
  // collectOutput replaces max with the time the answer finishes sending, and the gate drops
  // entries whose time has passed. With maxPending 2 and two answers still outstanding, a third
  // request is refused and counted.
  if (options_.maxPending > 0) {
    autopilot_->setRequestGate([this] {
      const auto now = Clock::now();
      std::erase_if(pending_, [now](Clock::time_point done) { return done <= now; });
      if (pending_.size() >= static_cast<std::size_t>(options_.maxPending)) {
        ++refused_;
        return false;
      }
      pending_.push_back(Clock::time_point::max());
      return true;
    });
  }
  setMode("autopilot", now);
}

// The device is built only once. Later calls just reset it to its loader, so it keeps its state
// across restarts.
void Board::startBridge(Clock::time_point now) {
  if (!esp_) {
    Esp32RomSettings s;
    s.banner = options_.espBanner;
    s.efuse = profileNamed(options_.espProfile);
    // The MAC is recomputed from the profile plus the offset, exactly as writeState reports it.
    s.efuse = s.efuse.withMac(macPlus(s.efuse.mac(), options_.espMacOffset));
    s.eraseTimePerSector = seconds(options_.espEraseMsPerSector / 1000.0);
    s.ignoreSyncs = options_.espIgnoreSyncs;
    s.dropReplies = options_.espDropReplies;
    // The 64-bit seed is truncated to 32 bits.
    s.seed = static_cast<std::uint32_t>(options_.seed);
    esp_ = std::make_unique<Esp32RomDevice>(s, now);
  } else {
    esp_->resetToLoader(now);
  }
  // The detail is bridgeTarget_, which run() sets only when booting into the bridge.
  setMode(options_.espOnly ? "esp32" : "bridge", now, bridgeTarget_);
}

// Each call creates a fresh bootloader over the current apImage_ and increments the session count.
void Board::startBootloader(Clock::time_point now, bool booted) {
  BootloaderSettings s;
  s.bootTime = booted ? Clock::duration::zero() : seconds(options_.bootTime);
  s.eraseTime = seconds(options_.eraseTime);
  // Replies lost by the previous session are added before it is replaced, so the total stays
  // cumulative.
  if (bootloader_) repliesLost_ += bootloader_->repliesLost();
  // A reply is set up to be lost only while none has been lost, so across all sessions this
  // happens at most once.
  if (options_.loseReply > 0 && repliesLost_ == 0) s.loseWriteReply = options_.loseReply - 1;
  bootloader_ = std::make_unique<BootloaderDevice>(s, now, apImage_);
  ++bootloaderSessions_;
  setMode("bootloader", now);
}

void Board::beginRestart(Clock::time_point now, const std::string& kind) {
  // Bytes still queued for the old device are discarded so that they never reach the next one.
  rx_.clear();
  if (log_) logEvent("{\"event\": \"restart\", \"kind\": " + trov::jsonString(kind) + "}");
  if (autopilot_) {
    // Frames sent are folded in by run() before this call. The remaining counters are folded here
    // before the autopilot is destroyed.
    framesReceived_ += autopilot_->framesReceived();
    badFrames_ += autopilot_->badFrames();
    autopilot_.reset();
  }
  if (kind == "bootloader") {
    startBootloader(now);
    return;
  }
  if (kind == "from-bootloader" && bootloader_) {
    // Only a complete upload becomes the new firmware. An incomplete one leaves apImage_ empty, so
    // run() returns to the bootloader when booting ends.
    apImage_ = bootloader_->imageComplete() ? bootloader_->image() : std::vector<std::uint8_t>{};
  }
  bootUntil_ = now + seconds(options_.bootTime);
  setMode("booting", now);
}

// Returns null while hung up, booting or unplugged, so input in those states is dropped and
// nothing is polled.
Device* Board::activeDevice() {
  if (hungUp_) return nullptr;
  if (mode_ == "autopilot") return autopilot_.get();
  if (mode_ == "bootloader") return bootloader_.get();
  if (mode_ == "bridge" || mode_ == "esp32") return esp_.get();
  return nullptr;
}

// Returns 0 outside the bridge modes. Before the device has asked for a rate, it runs at
// INITIAL_BAUD.
int Board::deviceRate() const {
  if (!esp_ || (mode_ != "bridge" && mode_ != "esp32")) return 0;
  int rate = esp_->requestedBaudrate();
  return rate > 0 ? rate : Esp32RomDevice::INITIAL_BAUD;
}

// Passing 0 means the device's current rate. The result is false when checking is disabled, when
// there is no device rate, or when the host's rate cannot be read.
bool Board::rateMismatch(int device) const {
  if (!options_.checkBaud) return false;
  if (device == 0) device = deviceRate();
  if (device == 0) return false;
  // The line rate the host has set on the port; 0 when it cannot be read.
  int host = trov::lineRate(slave_);
  return host > 0 && host != device;
}

// Every byte seen here is counted. One in three, by rng_, is dropped (false is returned), and the
// others are replaced by a random byte.
bool Board::garble(std::uint8_t& byte) {
  // A UART reading at the wrong rate: some bytes vanish, the rest are noise.
  ++garbled_;
  if (rng_() % 3 == 0) return false;
  byte = static_cast<std::uint8_t>(rng_());
  return true;
}

// Ten bit times per byte, for the start bit, eight data bits and the stop bit. At 115200 that is
// about 86.8 µs per byte. A result of 0 means no pacing, and in the bridge modes the device's
// requested rate replaces options_.baud.
double Board::byteSeconds() const {
  if (options_.baud <= 0) return 0;
  int rate = options_.baud;
  if ((mode_ == "bridge" || mode_ == "esp32") && esp_ && esp_->requestedBaudrate() > 0) {
    rate = esp_->requestedBaudrate();
  }
  return 10.0 / rate;
}

// Returning false drops the byte. The drop test comes first, so a dropped byte is never also
// counted as corrupted.
bool Board::applyFault(std::uint8_t& byte, bool rx) {
  if (rx ? !options_.faultsOnRx : !options_.faultsOnTx) return true;
  if (options_.dropRate > 0 &&
      std::uniform_real_distribution<double>(0, 1)(rng_) < options_.dropRate) {
    ++dropped_;
    return false;
  }
  if (options_.corruptRate > 0 &&
      std::uniform_real_distribution<double>(0, 1)(rng_) < options_.corruptRate) {
    // XOR with a value from 1 to 255 is never 0, so a corrupted byte always changes.
    byte ^= static_cast<std::uint8_t>(1 + rng_() % 255);
    ++corrupted_;
  }
  return true;
}

// Bytes are counted and logged even when no device takes them.
void Board::readMaster(Clock::time_point now) {
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return;
    rxBytes_ += static_cast<std::uint64_t>(n);
    if (log_) logBytes("rx", buffer, static_cast<std::size_t>(n));
    Device* device = activeDevice();
    // Booting, or about to restart: what arrives is lost.
    if (!device || !pendingRestart_.empty()) continue;
    double step = byteSeconds();
    bool garbled = rateMismatch();
    std::size_t kept = 0;
    for (ssize_t i = 0; i < n; ++i) {
      std::uint8_t b = buffer[i];
      if (!applyFault(b, true)) continue;
      if (garbled && !garble(b)) continue;
      if (step > 0) {
        // Each byte becomes due one byte time after the later of now and the previous byte's due
        // time. With 1 ms per byte and an idle line, three bytes become due at now + 1, + 2 and +
        // 3 ms.
        rxFree_ = std::max(rxFree_, now) + seconds(step);
        rx_.push_back(TimedByte{rxFree_, b});
      } else {
        // Compacts the kept bytes in place. kept never exceeds i, so no unread byte is
        // overwritten.
        buffer[kept++] = b;
      }
    }
    if (step <= 0 && kept > 0) device->receive(buffer, kept, now);
    // A full buffer may mean that more input is waiting, so the loop reads again.
    if (static_cast<std::size_t>(n) < sizeof buffer) return;
  }
}

// Due bytes are popped even when there is no device or a restart is pending, so they are discarded
// rather than delivered later.
void Board::deliverRx(Clock::time_point now) {
  if (rx_.empty()) return;
  Device* device = activeDevice();
  std::vector<std::uint8_t> due;
  while (!rx_.empty() && rx_.front().due <= now) {
    due.push_back(rx_.front().byte);
    rx_.pop_front();
  }
  if (device && !due.empty() && pendingRestart_.empty())
    device->receive(due.data(), due.size(), now);
}

void Board::collectOutput(Clock::time_point now) {
  Device* device = activeDevice();
  if (device && device->hasOutput()) {
    std::vector<std::uint8_t> out = device->takeOutput();
    double step = byteSeconds();
    // Judged at the rate the device ran at before this output: the answer
    // to a rate change still goes out at the old rate.
    bool garbled = rateMismatch(deviceRateBefore_);
    // The direct path is taken only when nothing is already queued, so new bytes can never
    // overtake older queued ones.
    bool direct =
        step <= 0 && options_.latency <= 0 && options_.jitter <= 0 && tx_.empty() && held_.empty();
    // With jitter each autopilot answer has a turnaround of its own, also
    // when several requests arrived together; other output goes as one.
    std::vector<std::vector<std::uint8_t>> answers;
    if (options_.jitter > 0 && autopilot_ && device == autopilot_.get()) {
      // Each piece is OVERHEAD plus the byte at offset 3, taken as the payload length. Once fewer
      // than four bytes remain, the rest forms one piece, and every piece is clamped to the end of
      // the output.
      for (std::size_t at = 0; at < out.size();) {
        const std::size_t size =
            at + 3 < out.size() ? trov::Parser::OVERHEAD + out[at + 3] : out.size() - at;
        const std::size_t end = std::min(out.size(), at + size);
        answers.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(at),
                             out.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
      }
    } else {
      answers.push_back(std::move(out));
    }
    Clock::time_point sent = now;
    for (const auto& answer : answers) {
      // Each answer draws its own turnaround: latency plus a uniform share of the jitter.
      Clock::time_point base = now + seconds(options_.latency);
      if (options_.jitter > 0) {
        base += seconds(std::uniform_real_distribution<double>(0, options_.jitter)(rng_));
      }
      std::vector<std::uint8_t> kept;
      for (std::uint8_t b : answer) {
        if (!applyFault(b, false)) continue;
        if (garbled && !garble(b)) continue;
        kept.push_back(b);
      }
      if (direct) {
        txDirect_.insert(txDirect_.end(), kept.begin(), kept.end());
      } else if (options_.jitter > 0) {
        // The estimate counts each answer's size before faults remove any bytes.
        sent = std::max(sent, base + seconds(step * static_cast<double>(answer.size())));
        // held_ is ordered by release time, and the loop below releases answers in that order.
        held_.emplace(base, std::move(kept));
      } else {
        for (std::uint8_t b : kept) {
          // Paced bytes follow one another with no gap, starting at the later of the line's last
          // byte and the turnaround's end.
          txFree_ = std::max(txFree_, base) + seconds(step);
          tx_.push_back(TimedByte{txFree_, b});
        }
        sent = std::max(txFree_, base);
      }
    }
    // All open gate entries get this time, so they keep counting against maxPending until the
    // answer has left the line.
    for (auto& done : pending_) {
      if (done == Clock::time_point::max()) done = sent;
    }
  }
  // Answers whose turnaround has ended start to leave, in the order of
  // their ends.
  while (!held_.empty() && held_.begin()->first <= now) {
    const double step = byteSeconds();
    for (std::uint8_t b : held_.begin()->second) {
      // A released answer queues behind any bytes still on the line.
      txFree_ = std::max(txFree_, held_.begin()->first) + seconds(step);
      tx_.push_back(TimedByte{txFree_, b});
    }
    held_.erase(held_.begin());
  }
  // An autopilot request becomes the restart kind as given. From the bootloader, only an
  // "autopilot" request leads to a restart; others are taken and dropped so that they do not pile
  // up.
  if (autopilot_ && device == autopilot_.get()) {
    if (auto request = autopilot_->takeModeRequest()) pendingRestart_ = *request;
  } else if (bootloader_ && device == bootloader_.get()) {
    if (auto request = bootloader_->takeModeRequest(); request && *request == "autopilot") {
      pendingRestart_ = "from-bootloader";
    }
  } else if (device) {
    device->takeModeRequest();
  }
}

// While hung up, output is discarded because the pty is closed.
void Board::flushTx(Clock::time_point now) {
  if (hungUp_) {
    tx_.clear();
    txDirect_.clear();
    return;
  }
  while (!tx_.empty() && tx_.front().due <= now) {
    txDirect_.push_back(tx_.front().byte);
    tx_.pop_front();
  }
  std::size_t done = 0;
  // Writes until the pty takes no more. Unwritten bytes stay in txDirect_, and run() then also
  // waits for POLLOUT.
  while (done < txDirect_.size()) {
    ssize_t n = ::write(master_, txDirect_.data() + done, txDirect_.size() - done);
    if (n <= 0) break;  // the host is not reading: keep the rest for later
    if (log_) logBytes("tx", txDirect_.data() + done, static_cast<std::size_t>(n));
    done += static_cast<std::size_t>(n);
  }
  txBytes_ += done;
  txDirect_.erase(txDirect_.begin(), txDirect_.begin() + static_cast<std::ptrdiff_t>(done));
}

void Board::checkFrameFaults(Clock::time_point now) {
  if (!autopilot_ || hungUp_) return;
  // Counts frames from every autopilot instance, so the thresholds hold across restarts.
  std::uint64_t total = apFramesSent_ + autopilot_->framesSent();
  bool drained = tx_.empty() && txDirect_.empty();
  if (options_.hangupAfter >= 0 && total >= static_cast<std::uint64_t>(options_.hangupAfter) &&
      drained) {
    // Closing the master discards what the host has not read yet; the host
    // gets the frames before the plug is pulled (or 1 s, whichever first).
    int unread = 0;
    ::ioctl(slave_, FIONREAD, &unread);
    // A default time_point means the hang-up wait has not started yet.
    if (hangupSince_ == Clock::time_point{}) hangupSince_ = now;
    // (The pty hands written bytes on a little later, so the queue is
    // looked at after a short grace.)
    auto waited = now - hangupSince_;
    // The board hangs up once the host has read everything after a 50 ms grace, or after 1 s
    // regardless.
    if ((unread <= 0 && waited >= std::chrono::milliseconds(50)) ||
        waited >= std::chrono::seconds(1))
      hangUp(now);
    return;
  }
  // This only flags the condition and logs it, once.
  if (!silenced_ && options_.silentAfter >= 0 &&
      total >= static_cast<std::uint64_t>(options_.silentAfter)) {
    silenced_ = true;
    if (log_) logEvent("{\"event\": \"silent\", \"frames\": " + std::to_string(total) + "}");
  }
}

// Counters, frames sent included, are folded before the autopilot is destroyed. The descriptors
// are set to -1 so that the destructor does not close them again.
void Board::hangUp(Clock::time_point now) {
  hungUp_ = true;
  if (autopilot_) {
    apFramesSent_ += autopilot_->framesSent();
    framesReceived_ += autopilot_->framesReceived();
    badFrames_ += autopilot_->badFrames();
    autopilot_.reset();
  }
  // The node goes first, so that a host that sees the hang-up finds no link.
  removeLink();
  ::close(master_);
  ::close(slave_);
  master_ = slave_ = -1;
  setMode("unplugged", now);
}

void Board::serveSockets(Clock::time_point now, const std::vector<int>& readable) {
  // Network clients get answers only while the board is in autopilot mode. Otherwise their input
  // is read and discarded, though connections are still accepted and closed.
  bool answering = mode_ == "autopilot";
  auto isReadable = [&](int fd) {
    return std::find(readable.begin(), readable.end(), fd) != readable.end();
  };
  Autopilot::Options o;
  o.calibrationSeconds = options_.calibrationTime;
  o.telemetryRate = options_.telemetryRate;
  o.seed = options_.seed;
  if (tcpListen_ >= 0 && isReadable(tcpListen_)) {
    int fd;
    // The listener is non-blocking, so accept drains every pending connection and stops with
    // EAGAIN.
    while ((fd = ::accept(tcpListen_, nullptr, nullptr)) >= 0) {
      setNonBlocking(fd);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto client = std::make_unique<TcpClient>();
      client->fd = fd;
      // A network autopilot has no frame limit, request gate or frame observer.
      client->autopilot = std::make_unique<Autopilot>(model_, o, now);
      tcpClients_.push_back(std::move(client));
    }
  }
  for (auto it = tcpClients_.begin(); it != tcpClients_.end();) {
    TcpClient& c = **it;
    bool closed = false;
    if (isReadable(c.fd)) {
      std::uint8_t buffer[4096];
      // One recv of at most 4096 bytes per pass. Any rest stays readable and is taken on the next
      // pass.
      ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      // EOF or any real error closes the client. EAGAIN and EINTR leave it open.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        closed = true;
      } else if (n > 0 && answering) {
        c.autopilot->receive(buffer, static_cast<std::size_t>(n), now);
      }
    }
    if (!closed && answering) {
      c.autopilot->poll(now);
      c.autopilot->takeModeRequest();  // a restart over the network restarts nothing here
      auto out = c.autopilot->takeOutput();
      if (!out.empty()) sendAll(c.fd, out.data(), out.size());
    }
    // Erasing the client destroys its TcpClient, which closes the socket.
    it = closed ? tcpClients_.erase(it) : it + 1;
  }
  if (udp_ >= 0) {
    if (!udpAutopilot_) {
      // One autopilot serves every UDP sender. Its frames go through the sink, not takeOutput, to
      // the address of whoever sent last; nothing is sent before the first datagram arrives.
      udpAutopilot_ = std::make_unique<Autopilot>(model_, o, now);
      udpAutopilot_->setFrameSink([this](const trov::Bytes& frame) {
        if (udpPeer_.empty()) return;
        ::sendto(udp_, frame.data(), frame.size(), 0,
                 reinterpret_cast<const sockaddr*>(udpPeer_.data()),
                 static_cast<socklen_t>(udpPeer_.size()));
      });
    }
    if (isReadable(udp_)) {
      // Reads datagrams until recvfrom fails, which is EAGAIN once the socket is empty.
      for (;;) {
        std::uint8_t buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n =
            ::recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) break;
        // The sender address is stored as raw sockaddr bytes for sendto in the sink.
        udpPeer_.assign(reinterpret_cast<std::uint8_t*>(&from),
                        reinterpret_cast<std::uint8_t*>(&from) + length);
        if (answering) udpAutopilot_->receive(buffer, static_cast<std::size_t>(n), now);
      }
    }
    if (answering) {
      udpAutopilot_->poll(now);
      udpAutopilot_->takeModeRequest();
    }
  }
}

void Board::run() {
  while (!stop_) {
    // exchange clears the request and reads it in one step, so a request made while the state is
    // being written is not lost.
    if (dumpState_.exchange(false)) writeState();
    Clock::time_point now = Clock::now();

    // Sleep until something is due, at most 5 ms (device models poll).
    Clock::time_point wake = now + std::chrono::milliseconds(5);
    // The wait ends at the earliest due byte, held answer or boot end, so the timed queues are
    // served on time.
    if (!rx_.empty()) wake = std::min(wake, rx_.front().due);
    if (!tx_.empty()) wake = std::min(wake, tx_.front().due);
    if (!held_.empty()) wake = std::min(wake, held_.begin()->first);
    if (mode_ == "booting") wake = std::min(wake, bootUntil_);
    std::vector<pollfd> fds;
    if (!hungUp_) {
      short events = POLLIN;
      if (!txDirect_.empty()) events |= POLLOUT;
      fds.push_back(pollfd{master_, events, 0});
    }
    if (tcpListen_ >= 0) fds.push_back(pollfd{tcpListen_, POLLIN, 0});
    for (auto& c : tcpClients_) fds.push_back(pollfd{c->fd, POLLIN, 0});
    if (udp_ >= 0) fds.push_back(pollfd{udp_, POLLIN, 0});
    auto waitMs = std::chrono::duration_cast<std::chrono::microseconds>(wake - now).count();
    // Turns microseconds into a timespec: 2500 µs gives {0 s, 2 500 000 ns}. A negative wait
    // becomes 0, so overdue work does not block.
    timespec ts{static_cast<time_t>(std::max<long long>(waitMs, 0) / 1000000),
                static_cast<long>(std::max<long long>(waitMs, 0) % 1000000 * 1000)};
    int ready = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    now = Clock::now();

    std::vector<int> readable;
    if (ready > 0) {
      for (const auto& p : fds) {
        // POLLHUP and POLLERR count as readable so that the handlers see EOF or the error.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) readable.push_back(p.fd);
      }
    }
    if (!hungUp_ && std::find(readable.begin(), readable.end(), master_) != readable.end())
      readMaster(now);

    // When booting ends, the board enters the bridge if there is firmware and the model names a
    // target. It enters the bootloader if there is no firmware, and the autopilot otherwise.
    if (mode_ == "booting" && now >= bootUntil_) {
      auto target = model_.bridgeTarget();
      if (!apImage_.empty() && target) {
        bridgeTarget_ = *target;
        startBridge(now);
      } else if (apImage_.empty()) {
        startBootloader(now);  // no firmware to start: the bootloader stays
      } else {
        startAutopilot(now);
      }
    }
    deliverRx(now);
    if (Device* device = activeDevice()) device->poll(now);
    collectOutput(now);
    // A restart waits until all three output queues are empty, so the answer to the request that
    // caused it reaches the host first.
    if (!pendingRestart_.empty() && tx_.empty() && txDirect_.empty() && held_.empty()) {
      std::string kind;
      kind.swap(pendingRestart_);
      if (autopilot_) apFramesSent_ += autopilot_->framesSent();
      beginRestart(now, kind);
    }
    flushTx(now);
    // Recorded after the flush, so the next collectOutput judges its output at the rate in effect
    // beforehand.
    deviceRateBefore_ = deviceRate();
    checkFrameFaults(now);
    if (tcpListen_ >= 0 || udp_ >= 0) serveSockets(now, readable);
    if (log_) std::fflush(log_);
  }
  // The state is written once more as the loop ends.
  writeState();
}

// --- observability ----------------------------------------------------------

void Board::logEvent(const std::string& json) {
  // json is an object without its time: "{...}"
  std::fprintf(log_, "{\"t\": %.6f, %s\n", since(Clock::now()), json.c_str() + 1);
}

// One JSON line per read or write on the pty, tagged with the current mode. Callers call this only
// when log_ is open.
void Board::logBytes(const char* dir, const std::uint8_t* data, std::size_t n) {
  std::fprintf(log_, "{\"t\": %.6f, \"dir\": \"%s\", \"mode\": \"%s\", \"hex\": \"%s\"}\n",
               since(Clock::now()), dir, mode_.c_str(), base::hexOf(data, n).c_str());
}

// Frames whose id has no name are logged as "UNKNOWN".
void Board::logFrame(bool outgoing, std::uint8_t id, const trov::Bytes& payload) {
  auto name = trov::Message::nameOf(id);
  std::fprintf(log_,
               "{\"t\": %.6f, \"dir\": \"%s\", \"frame\": %s, \"id\": %d, \"payload\": \"%s\"}\n",
               since(Clock::now()), outgoing ? "tx" : "rx",
               trov::jsonString(name ? std::string(*name) : std::string("UNKNOWN")).c_str(), id,
               base::hexOf(payload).c_str());
}

// Does nothing without a state file. The firmware image is written next to it as ".ap.bin" on
// every call, even when the image is empty.
void Board::writeState() {
  if (options_.stateFile.empty()) return;
  Clock::time_point now = Clock::now();
  trov::JsonWriter json;
  json.beginObject();
  json.key("port").string(slavePath_);
  json.key("mode").string(mode_);
  json.key("uptime").number(since(now));
  json.key("modes").beginArray();
  for (const auto& [t, mode] : modeHistory_) {
    // Splits a history entry at its first colon into mode and target, undoing setMode.
    auto colon = mode.find(':');
    json.beginObject().key("t").number(t).key("mode").string(mode.substr(0, colon));
    if (colon != std::string::npos) json.key("target").string(mode.substr(colon + 1));
    json.endObject();
  }
  json.endArray();
  model_.writeState(json);

  std::string imagePath = options_.stateFile + ".ap.bin";
  {
    std::ofstream out(imagePath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(apImage_.data()),
              static_cast<std::streamsize>(apImage_.size()));
  }
  json.key("ap_firmware")
      .beginObject()
      .key("size")
      .unsignedInteger(apImage_.size())
      .key("md5")
      .string(base::md5Hex(apImage_))
      .key("path")
      .string(imagePath)
      .endObject();
  if (bootloader_) {
    auto image = bootloader_->image();
    json.key("bootloader")
        .beginObject()
        .key("sessions")
        .unsignedInteger(bootloaderSessions_)
        .key("erases")
        .unsignedInteger(bootloader_->eraseCount())
        .key("chunks")
        .unsignedInteger(bootloader_->chunksWritten())
        .key("requests")
        .unsignedInteger(bootloader_->requests().size())
        .key("lost_replies")
        .unsignedInteger(repliesLost_ + bootloader_->repliesLost())
        .key("image_complete")
        .boolean(bootloader_->imageComplete())
        .key("image_size")
        .unsignedInteger(image.size())
        .key("image_md5")
        .string(base::md5Hex(image))
        .endObject();
  }
  if (esp_) {
    json.key("esp32").beginObject();
    json.key("mac").string(
        macText(macPlus(profileNamed(options_.espProfile).mac(), options_.espMacOffset)));
    json.key("synced").boolean(esp_->synced());
    json.key("baud").integer(esp_->baud());
    json.key("flash_size_param").unsignedInteger(esp_->flashSizeParam());
    json.key("regions").beginArray();
    for (const auto& r : esp_->regionsWritten()) {
      json.beginObject()
          .key("offset")
          .unsignedInteger(r.offset)
          .key("length")
          .unsignedInteger(r.length)
          .key("md5")
          .string(r.md5)
          .endObject();
    }
    json.endArray();
    json.key("warnings").beginArray();
    for (const auto& w : esp_->warnings()) json.string(w);
    json.endArray();
    json.key("commands").unsignedInteger(esp_->commands().size());
    json.endObject();
  }
  // Totals are the folded counts plus those of the live autopilot, if any.
  std::uint64_t sent = apFramesSent_ + (autopilot_ ? autopilot_->framesSent() : 0);
  std::uint64_t received = framesReceived_ + (autopilot_ ? autopilot_->framesReceived() : 0);
  std::uint64_t bad = badFrames_ + (autopilot_ ? autopilot_->badFrames() : 0);
  json.key("link")
      .beginObject()
      .key("rx_bytes")
      .unsignedInteger(rxBytes_)
      .key("tx_bytes")
      .unsignedInteger(txBytes_)
      .key("frames_received")
      .unsignedInteger(received)
      .key("frames_sent")
      .unsignedInteger(sent)
      .key("bad_frames")
      .unsignedInteger(bad)
      .key("dropped_bytes")
      .unsignedInteger(dropped_)
      .key("refused_requests")
      .unsignedInteger(refused_)
      .key("corrupted_bytes")
      .unsignedInteger(corrupted_)
      .key("rate_mismatch_bytes")
      .unsignedInteger(garbled_)
      .key("silent")
      .boolean(silenced_)
      .key("unplugged")
      .boolean(hungUp_)
      .endObject();
  json.endObject();

  // Written aside and renamed, so a reader never sees half a file.
  std::string temp = options_.stateFile + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << json.text() << "\n";
    if (!out) {
      std::fprintf(stderr, "zalt-board: cannot write the state file %s\n", temp.c_str());
      return;
    }
  }
  // On POSIX, rename replaces the old file in one step. If the temporary write fails, the old
  // state file stays as it was.
  if (std::rename(temp.c_str(), options_.stateFile.c_str()) != 0) {
    std::fprintf(stderr, "zalt-board: cannot write the state file %s: %s\n",
                 options_.stateFile.c_str(), std::strerror(errno));
  }
}

}  // namespace sim
