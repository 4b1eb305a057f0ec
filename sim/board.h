// The virtual board: a pseudo-terminal whose far end behaves like the USB
// serial port of a drone autopilot board.
//
// Modes (the mode history goes into the state file):
//   autopilot   Trovlink (Autopilot device) on the serial link
//   booting     silent for the boot time after a restart; then autopilot, or
//               bridge when every parameter of one bridge target holds its
//               bridge value
//   bridge      the link is a USB/UART bridge to an ESP32 waiting in its ROM
//               loader (the same simulated ESP32 every time: its flash
//               persists; its MAC is the profile's plus espMacOffset); stays
//               until the board process ends
//   bootloader  after "Restart to bootloader": the bootloader protocol; its
//               restart request boots back into the autopilot, keeping the
//               image it wrote (a board without an image stays here); a
//               board may also start here, its flash erased
//               (startInBootloader)
//   esp32       --esp-only: just the ESP32 ROM loader, from the start
//   unplugged   after the hang-up fault: the pty is gone
//
// Link realism, all seeded: bytes paced at baud/10 bytes per second in both
// directions, a turnaround latency before every answer (each answer after its
// own turnaround, so requests are handled as they arrive; with jitter,
// answers overtake each other), a limit on the requests held at once, dropped and
// corrupted bytes, silence or hang-up after the autopilot has sent N frames.
// The Trovlink side can also be served on loopback TCP and UDP (no pacing,
// no faults), answered while the board is in autopilot mode.
//
// Thread rules: a Board is single-threaded: run() is its loop. requestStop()
// and requestStateDump() only set flags (async-signal-safe) and may be called
// from a signal handler or another thread. A Board keeps no process-wide
// state: several Boards may run at once, each on its own thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim/autopilot.h"
#include "sim/board_model.h"
#include "sim/device.h"

namespace sim {

class BootloaderDevice;
class Esp32RomDevice;

struct BoardOptions {
  int baud = 0;        // pacing rate in baud (bytes/s = baud/10); 0 = no pacing
  double latency = 0;  // seconds between a request and its answer's first byte
  // Up to this many more seconds of turnaround, drawn per answer: answers
  // overtake each other (0: every answer after `latency`, in order).
  double jitter = 0;
  // Requests held at once (received, answer not yet sent); later ones are
  // dropped unanswered. 0 = no limit.
  int maxPending = 0;
  std::uint64_t seed = 1;
  double dropRate = 0;     // probability per byte
  double corruptRate = 0;  // probability per byte
  bool faultsOnRx = true;  // faults on host -> board bytes
  bool faultsOnTx = true;  // faults on board -> host bytes
  // Bridge/ESP32 modes: bytes are garbled while the host's line rate (as set
  // on the port) differs from the ESP32's (115200, or what CHANGE_BAUDRATE set).
  bool checkBaud = false;
  // The bootloader loses its reply to this write request (from 1: the
  // write-restarts, chunks and finalizes of a session), once per board run;
  // 0 = none.
  std::size_t loseReply = 0;
  long long silentAfter = -1;    // autopilot frames sent before the board goes silent; -1 = never
  long long hangupAfter = -1;    // autopilot frames sent before the board is unplugged; -1 = never
  double bootTime = 0.5;         // seconds of silence after a restart
  double eraseTime = 0.5;        // bootloader erase time
  double calibrationTime = 0.5;  // delay of the final answer of calibrations
  double telemetryRate = 0;      // COMPONENT_MESSAGE per second per component
  double espEraseMsPerSector = 0;
  bool espBanner = true;
  std::string espProfile = "v1";  // v1, v3, single-core, no-bt
  std::size_t espIgnoreSyncs = 0;
  // Commands (from 1, every packet the ESP32 hears) whose replies are lost.
  std::vector<std::size_t> espDropReplies;
  bool espOnly = false;
  // Added to the ESP32 MAC's last three bytes (the device's own part), so
  // the boards of one process tell apart: board k of --count N gets k - 1.
  std::uint32_t espMacOffset = 0;
  // The board starts in its bootloader, ready at once, with its firmware
  // flash erased (as after an upload cut short after the erase); the
  // autopilot image is not used.
  bool startInBootloader = false;
  std::string apImagePath;  // initial autopilot firmware image (default: built in)
  std::string stateFile;    // written on exit and on SIGUSR1
  std::string logFile;      // JSON lines
  std::string link;         // symlink to the pty slave
  int tcpPort = 0;
  int udpPort = 0;
  std::string udpBind = "127.0.0.1";
};

// The options of board `board` (1..count) of a process that plays `count`
// boards. With count > 1 every file the board writes gets the board's number
// before its extension (perBoardPath), its seed is seed + board - 1, so
// that boards with the same faults do not fail in lock-step, and its ESP32
// MAC offset is board - 1 (board 1 keeps the profile's MAC). With count == 1
// the options are returned unchanged.
BoardOptions optionsForBoard(const BoardOptions& shared, int board, int count);
// `path` with "-<board>" inserted before the extension of its last component
// (the text from its last dot, when that dot is not the component's first
// character): "b.json" -> "b-2.json", "/tmp/zb" -> "/tmp/zb-2",
// "dir.d/.state" -> "dir.d/.state-2".
std::string perBoardPath(const std::string& path, int board);
// `mac` with `offset` added to its last three bytes (carrying within them,
// around at 2^24); the first three (the vendor's part) stay.
std::array<std::uint8_t, 6> macPlus(const std::array<std::uint8_t, 6>& mac, std::uint32_t offset);

class Board {
 public:
  Board(BoardModel model, BoardOptions options);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Opens the pseudo-terminal (and the sockets); returns the slave path.
  // Throws std::runtime_error on failure.
  std::string open();
  const std::string& portPath() const { return slavePath_; }

  // Serves until requestStop(). Writes the state file at the end.
  void run();
  void requestStop() { stop_ = true; }
  void requestStateDump() { dumpState_ = true; }

  // Writes the state file now (no-op without --state).
  void writeState();

  const std::string& mode() const { return mode_; }
  BoardModel& model() { return model_; }

 private:
  struct TimedByte {
    Clock::time_point due;
    std::uint8_t byte;
  };
  struct TcpClient;

  void setMode(const std::string& mode, Clock::time_point now, const std::string& detail = "");
  void startAutopilot(Clock::time_point now);
  void startBridge(Clock::time_point now);
  // `booted`: ready at once (the board started in it), else after the boot time.
  void startBootloader(Clock::time_point now, bool booted = false);
  void beginRestart(Clock::time_point now, const std::string& kind);
  Device* activeDevice();
  void readMaster(Clock::time_point now);
  void deliverRx(Clock::time_point now);
  void collectOutput(Clock::time_point now);
  void flushTx(Clock::time_point now);
  void checkFrameFaults(Clock::time_point now);
  void hangUp(Clock::time_point now);
  // Removes the --link symlink when this board made it and it still points
  // at the board's pseudo-terminal.
  void removeLink();
  void serveSockets(Clock::time_point now, const std::vector<int>& readable);
  bool applyFault(std::uint8_t& byte, bool rx);
  double byteSeconds() const;
  int deviceRate() const;  // the ESP32's line rate in bridge/ESP32 modes, else 0
  bool rateMismatch(int device = 0) const;
  bool garble(std::uint8_t& byte);
  void logBytes(const char* dir, const std::uint8_t* data, std::size_t n);
  void logFrame(bool outgoing, std::uint8_t id, const trov::Bytes& payload);
  void logEvent(const std::string& json);
  double since(Clock::time_point t) const;

  BoardModel model_;
  BoardOptions options_;
  Clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> dumpState_{false};

  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  bool linkMade_ = false;
  int tcpListen_ = -1;
  int udp_ = -1;
  std::vector<std::unique_ptr<TcpClient>> tcpClients_;
  std::unique_ptr<Autopilot> udpAutopilot_;
  std::vector<std::uint8_t> udpPeer_;  // sockaddr_in of the last sender

  std::string mode_;
  std::vector<std::pair<double, std::string>> modeHistory_;
  std::string pendingRestart_;  // "restart" / "bootloader" once the answer has gone out
  Clock::time_point bootUntil_{};
  std::string bridgeTarget_;

  std::unique_ptr<Autopilot> autopilot_;
  std::unique_ptr<BootloaderDevice> bootloader_;
  std::unique_ptr<Esp32RomDevice> esp_;
  std::vector<std::uint8_t> apImage_;
  std::size_t bootloaderSessions_ = 0;
  std::size_t repliesLost_ = 0;  // by bootloader sessions before this one

  std::deque<TimedByte> rx_;
  std::deque<TimedByte> tx_;
  // Answers still in their turnaround when turnarounds differ (--jitter), by
  // the time they start to leave.
  std::multimap<Clock::time_point, std::vector<std::uint8_t>> held_;
  // When each request the autopilot holds (--max-pending) is done with: its
  // answer has left; max() until its answer is made.
  std::vector<Clock::time_point> pending_;
  std::uint64_t refused_ = 0;
  std::vector<std::uint8_t> txDirect_;  // unpaced, no latency: written as is
  Clock::time_point rxFree_{};
  Clock::time_point txFree_{};
  int linkBaud_ = 0;

  std::uint64_t apFramesSent_ = 0;  // over every autopilot instance on the serial link
  bool silenced_ = false;
  bool hungUp_ = false;
  Clock::time_point hangupSince_{};

  std::mt19937_64 rng_;
  std::uint64_t rxBytes_ = 0, txBytes_ = 0, dropped_ = 0, corrupted_ = 0, garbled_ = 0;
  int deviceRateBefore_ = 0;
  std::uint64_t framesReceived_ = 0, badFrames_ = 0;

  std::FILE* log_ = nullptr;
};

}  // namespace sim
