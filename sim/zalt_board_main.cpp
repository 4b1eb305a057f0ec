// zalt-board: the virtual board on a pseudo-terminal. Prints "PORT <path>"
// as its first line and serves until SIGINT or SIGTERM; SIGUSR1 writes the
// state file. Options: zalt-board --help, or sim/README.md.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "base/version.h"
#include "sim/board.h"
#include "sim/options.h"

namespace {

sim::Board* activeBoard = nullptr;

void onSignal(int signal) {
  if (!activeBoard) return;
  if (signal == SIGUSR1) {
    activeBoard->requestStateDump();
  } else {
    activeBoard->requestStop();
  }
}

void installHandlers() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the board's wait returns at once
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaction(s, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  using sim::OptionParser;
  sim::BoardOptions o;
  std::string boardFile;
  bool showHelp = false;
  bool showVersion = false;

  OptionParser p("zalt-board");
  p.group("Board");
  p.add("board", "FILE",
        "board file: JSON, or parameter lines \"name = value [min max] [int]\" (default: built-in "
        "board)",
        [&](const std::string& v) { boardFile = v; });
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
  p.add("seed", "N", "seed of every random choice (faults, telemetry noise; default 1)",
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
  } catch (const sim::OptionError& e) {
    std::cerr << p.usage() << "\nzalt-board: error: " << e.what() << std::endl;
    return 2;
  }
  if (showHelp) {
    std::cout
        << "zalt-board: a virtual drone autopilot board (Trovlink autopilot, bootloader,\n"
           "ESP32 ROM loader behind the USB/UART bridge) on a pseudo-terminal.\n"
           "Prints \"PORT <path>\" first; serves until SIGINT/SIGTERM; SIGUSR1 writes the state "
           "file.\n\n"
        << p.help()
        << "\nExit status: 0 after SIGINT or SIGTERM, 1 when the board cannot start (bad board\n"
           "file, port or socket), 2 for a bad command line.\n";
    return 0;
  }
  if (showVersion) {
    std::cout << "zalt-board " << base::VERSION << "\n";
    return 0;
  }

  try {
    sim::BoardModel model = boardFile.empty() ? sim::defaultModel() : sim::loadModel(boardFile);
    sim::Board board(std::move(model), o);
    activeBoard = &board;
    installHandlers();
    std::string port = board.open();
    std::printf("PORT %s\n", port.c_str());
    std::fflush(stdout);
    board.run();
    activeBoard = nullptr;
  } catch (const std::exception& e) {
    activeBoard = nullptr;
    std::fprintf(stderr, "zalt-board: %s\n", e.what());
    return 1;
  }
  return 0;
}
