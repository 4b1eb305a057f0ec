// zalt-board: the virtual board on a pseudo-terminal. Prints "PORT <path>"
// as its first line (one line per board with --count N) and serves until
// SIGINT or SIGTERM; SIGUSR1 writes the state files. Options: zalt-board
// --help, or sim/README.md.
//
// Threads: each board runs on its own thread; the main thread takes the
// signals (blocked everywhere, received with sigwait) and passes them on.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "base/version.h"
#include "sim/board.h"
#include "sim/options.h"

namespace {

constexpr int MAX_BOARDS = 64;

// The signals the main thread waits for; blocked in every thread (the board
// threads inherit the mask), so none interrupts a board.
sigset_t controlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaddset(&set, s);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  using sim::OptionParser;
  sim::BoardOptions o;
  std::string boardFile;
  bool showHelp = false;
  bool showVersion = false;
  int count = 1;

  OptionParser p("zalt-board");
  p.group("Board");
  p.add("board", "FILE",
        "board file: JSON, or parameter lines \"name = value [min max] [int]\" (default: built-in "
        "board)",
        [&](const std::string& v) { boardFile = v; });
  p.add("count", "N",
        "play N independent boards (1..64), each on its own pseudo-terminal, with its own "
        "state, one PORT line each; with N > 1 each board's --state, --log and --link get its "
        "number before the extension (b.json -> b-1.json, b-2.json...; /tmp/zb -> /tmp/zb-1...) "
        "and its seed is seed + number - 1; --tcp and --udp are refused (default 1)",
        [&](const std::string& v) {
          count = static_cast<int>(OptionParser::toInt(v, 1, MAX_BOARDS));
        });
  p.add("ap-image", "FILE",
        "autopilot firmware image the board starts with (default: a built-in 16 KiB image)",
        [&](const std::string& v) { o.apImagePath = v; });
  p.add("state", "FILE",
        "write the board's state (JSON) here on exit and on SIGUSR1; the autopilot image goes to "
        "FILE.ap.bin",
        [&](const std::string& v) { o.stateFile = v; });
  p.add("log", "FILE", "write a JSON-lines traffic log",
        [&](const std::string& v) { o.logFile = v; });
  p.add("link", "PATH", "also make a symlink PATH to the pseudo-terminal",
        [&](const std::string& v) { o.link = v; });
  p.group("Links");
  p.add("baud", "RATE",
        "pace bytes at RATE/10 bytes per second in both directions; 0 = no pacing (default 0)",
        [&](const std::string& v) {
          o.baud = static_cast<int>(OptionParser::toInt(v, 0, 20000000));
        });
  p.add("latency", "SECONDS", "turnaround delay before each answer (default 0)",
        [&](const std::string& v) { o.latency = OptionParser::toDouble(v, 0, 60); });
  p.add("jitter", "SECONDS",
        "up to this much more turnaround, drawn per answer, so answers overtake each other "
        "(default 0)",
        [&](const std::string& v) { o.jitter = OptionParser::toDouble(v, 0, 60); });
  p.add("max-pending", "K",
        "requests the board holds at once (received, answer not yet sent); later ones are "
        "dropped unanswered; 0 = no limit (default 0)",
        [&](const std::string& v) {
          o.maxPending = static_cast<int>(OptionParser::toInt(v, 0, 1000000));
        });
  p.add("tcp", "PORT", "also serve Trovlink on TCP 127.0.0.1:PORT", [&](const std::string& v) {
    o.tcpPort = static_cast<int>(OptionParser::toInt(v, 1, 65535));
  });
  p.add("udp", "PORT", "also serve Trovlink on UDP PORT, answering the sender of the last datagram",
        [&](const std::string& v) {
          o.udpPort = static_cast<int>(OptionParser::toInt(v, 1, 65535));
        });
  p.add("udp-bind", "ADDRESS", "local IPv4 address of the UDP socket (default 127.0.0.1)",
        [&](const std::string& v) { o.udpBind = v; });
  p.group("Faults");
  p.add("seed", "N",
        "seed of every random choice (faults, telemetry noise; default 1); with --count, board k "
        "uses N + k - 1",
        [&](const std::string& v) {
          o.seed = static_cast<std::uint64_t>(OptionParser::toInt(v, 0, (1LL << 62)));
        });
  p.add("drop-rate", "P", "probability that a byte is lost (default 0)",
        [&](const std::string& v) { o.dropRate = OptionParser::toDouble(v, 0, 1); });
  p.add("corrupt-rate", "P", "probability that a byte is corrupted (default 0)",
        [&](const std::string& v) { o.corruptRate = OptionParser::toDouble(v, 0, 1); });
  p.add("fault-direction", "DIR",
        "where byte faults apply: rx (host to board), tx (board to host), both (default)",
        [&](const std::string& v) {
          if (v != "rx" && v != "tx" && v != "both")
            throw std::invalid_argument("expected rx, tx or both");
          o.faultsOnRx = v != "tx";
          o.faultsOnTx = v != "rx";
        });
  p.add("check-baud", "on|off",
        "bridge and ESP32 modes: garble bytes while the port's line rate differs from the ESP32's "
        "(default off)",
        [&](const std::string& v) { o.checkBaud = OptionParser::toBool(v); });
  p.add("lose-reply", "N",
        "the bootloader loses its reply to the Nth write request (from 1: write-restart, chunks, "
        "finalize), which still acts; once per run (default none)",
        [&](const std::string& v) {
          o.loseReply = static_cast<std::size_t>(OptionParser::toInt(v, 1, 1LL << 40));
        });
  p.add("silent-after", "N", "the autopilot falls silent after sending N frames (0 = silent board)",
        [&](const std::string& v) { o.silentAfter = OptionParser::toInt(v, 0, 1LL << 62); });
  p.add("hangup-after", "N",
        "the board is unplugged (the pseudo-terminal closed) after the autopilot sent N frames",
        [&](const std::string& v) { o.hangupAfter = OptionParser::toInt(v, 0, 1LL << 62); });
  p.group("Timing");
  p.add("boot-time", "SECONDS",
        "silence after a restart, also before the bootloader answers (default 0.5)",
        [&](const std::string& v) { o.bootTime = OptionParser::toDouble(v, 0, 600); });
  p.add("erase-time", "SECONDS",
        "time the bootloader takes to erase the firmware flash (default 0.5)",
        [&](const std::string& v) { o.eraseTime = OptionParser::toDouble(v, 0, 600); });
  p.add("calibration-time", "SECONDS",
        "delay between COMMAND_QUEUED and the final answer of calibrations (default 0.5)",
        [&](const std::string& v) { o.calibrationTime = OptionParser::toDouble(v, 0, 600); });
  p.add("telemetry-rate", "HZ",
        "COMPONENT_MESSAGE frames per second per component; 0 = none (default 0)",
        [&](const std::string& v) { o.telemetryRate = OptionParser::toDouble(v, 0, 1000); });
  p.group("ESP32");
  p.addFlag("esp-only", "just the ESP32 ROM loader on the pseudo-terminal",
            [&] { o.espOnly = true; });
  p.add("esp-erase-ms", "MS", "ESP32 flash erase time per 4 KiB sector (default 0)",
        [&](const std::string& v) { o.espEraseMsPerSector = OptionParser::toDouble(v, 0, 10000); });
  p.add("esp-banner", "on|off", "the ESP32 prints its boot banner on reset (default on)",
        [&](const std::string& v) { o.espBanner = OptionParser::toBool(v); });
  p.add("esp-profile", "NAME", "ESP32 eFuse profile: v1, v3, single-core, no-bt (default v1)",
        [&](const std::string& v) { o.espProfile = v; });
  p.add("esp-ignore-syncs", "N", "the ESP32 leaves the first N valid SYNCs unanswered (default 0)",
        [&](const std::string& v) {
          o.espIgnoreSyncs = static_cast<std::size_t>(OptionParser::toInt(v, 0, 1000));
        });
  p.add("esp-drop-replies", "N[,M...]",
        "the ESP32 loses its replies to these commands (they still act), numbered from 1 over "
        "every command packet it hears, SYNCs included, as the state file's esp32.commands counts "
        "them (default none)",
        [&](const std::string& v) {
          o.espDropReplies.clear();
          std::size_t from = 0;
          for (;;) {
            const std::size_t comma = v.find(',', from);
            o.espDropReplies.push_back(static_cast<std::size_t>(
                OptionParser::toInt(v.substr(from, comma - from), 1, 1LL << 40)));
            if (comma == std::string::npos) break;
            from = comma + 1;
          }
        });
  p.group("Program");
  p.addFlag(
      "help", "show this help and exit", [&] { showHelp = true; }, 'h');
  p.addFlag("version", "show the version and exit", [&] { showVersion = true; });

  try {
    p.parse(std::vector<std::string>(argv + 1, argv + argc));
    if (count > 1 && (o.tcpPort > 0 || o.udpPort > 0)) {
      throw sim::OptionError("--tcp and --udp serve a single board: not with --count " +
                             std::to_string(count));
    }
  } catch (const sim::OptionError& e) {
    std::cerr << p.usage() << "\nzalt-board: error: " << e.what() << std::endl;
    return 2;
  }
  if (showHelp) {
    std::cout
        << "zalt-board: a virtual drone autopilot board (Trovlink autopilot, bootloader,\n"
           "ESP32 ROM loader behind the USB/UART bridge) on a pseudo-terminal.\n"
           "Prints \"PORT <path>\" first (one line per board, in board order, with --count);\n"
           "serves until SIGINT/SIGTERM; SIGUSR1 writes the state file(s).\n\n"
        << p.help()
        << "\nExit status: 0 after SIGINT or SIGTERM, 1 when a board cannot start (bad board\n"
           "file, port or socket), 2 for a bad command line.\n";
    return 0;
  }
  if (showVersion) {
    std::cout << "zalt-board " << base::VERSION << "\n";
    return 0;
  }

  // Blocked before any board exists: a signal that comes early waits for
  // sigwait below instead of ending the program.
  const sigset_t signals = controlSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto boardName = [count](int board) {
    return count > 1 ? "board " + std::to_string(board) + ": " : std::string();
  };
  std::vector<std::unique_ptr<sim::Board>> boards;
  int board = 0;  // the board being made or opened, for the error message
  try {
    const sim::BoardModel model =
        boardFile.empty() ? sim::defaultModel() : sim::loadModel(boardFile);
    for (board = 1; board <= count; ++board) {
      boards.push_back(std::make_unique<sim::Board>(model, sim::optionsForBoard(o, board, count)));
    }
    std::vector<std::string> ports;
    for (board = 1; board <= count; ++board) ports.push_back(boards[board - 1]->open());
    for (const auto& port : ports) std::printf("PORT %s\n", port.c_str());
    std::fflush(stdout);
  } catch (const std::exception& e) {
    const std::string which = board >= 1 && board <= count ? boardName(board) : std::string();
    std::fprintf(stderr, "zalt-board: %s%s\n", which.c_str(), e.what());
    return 1;
  }

  // A board that fails stops them all (status 1, as when it cannot start).
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (board = 1; board <= count; ++board) {
    threads.emplace_back([&, board] {
      try {
        boards[board - 1]->run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "zalt-board: %s%s\n", boardName(board).c_str(), e.what());
        failed = true;
        ::kill(::getpid(), SIGTERM);
      }
    });
  }
  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) continue;
    if (received != SIGUSR1) break;
    for (auto& b : boards) b->requestStateDump();
  }
  for (auto& b : boards) b->requestStop();
  for (auto& t : threads) t.join();
  return failed ? 1 : 0;
}
