/*
 * Turns zalt-board's arguments into one set of options and one parameter model per board. The
 * constructor registers every option, group by group, with the OptionParser member; each handler
 * checks its value's range and writes either into the shared BoardOptions or into this object's
 * own fields. parse() runs the parser over all arguments first and only then checks the options
 * against each other. modelFor() builds one board's model from its board file, with "{n}" replaced
 * by its number, or from the built-in model, and then applies the --set values meant for that
 * board in command-line order.
 */
#include "sim/command_line.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace sim {
namespace {

// Uses default stream formatting with six significant digits, so the messages show values such as
// 4.5, 14 or -2 as they were written.
std::string numberText(float value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

ParameterSetting parseParameterSetting(const std::string& text) {
  // The first '=' splits the name from the value, so a name can never hold an '='.
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos) throw std::invalid_argument("expected [N:]NAME=VALUE: " + text);
  ParameterSetting s;
  std::string name = text.substr(0, eq);
  // A board number is digits before the first colon; a name may hold colons.
  if (const std::size_t colon = name.find(':');
      colon != std::string::npos && colon > 0 && name.find_first_not_of("0123456789") == colon) {
    // toInt bounds the board to 1..MAX_BOARDS, so "0:" and "65:" are errors rather than board 0
    // (every board).
    s.board = static_cast<int>(
        OptionParser::toInt(name.substr(0, colon), 1, BoardCommandLine::MAX_BOARDS));
    name = name.substr(colon + 1);
  }
  // This also catches "2:=3", where the prefix used up the whole name.
  if (name.empty()) throw std::invalid_argument("no parameter name: " + text);
  s.name = name;
  s.value = static_cast<float>(OptionParser::toDouble(text.substr(eq + 1), -HUGE_VAL, HUGE_VAL));
  return s;
}

void applyParameterSettings(BoardModel& model, const std::vector<ParameterSetting>& settings,
                            int board) {
  // Settings are applied in command-line order and each is written at once, so a later setting for
  // the same name wins; board 0 matches every board.
  for (const auto& s : settings) {
    if (s.board != 0 && s.board != board) continue;
    const auto index = model.findParameter(s.name);
    // A throw here leaves the earlier settings already written into model; modelFor() lets the
    // exception through, so no model is returned.
    if (!index) throw std::runtime_error("--set: the board has no parameter " + s.name);
    const Parameter& p = model.parameters[*index];
    // A whole-number parameter takes only values equal to their nearest integer: 4.5 is refused
    // and 6 passes.
    if (p.integer && s.value != std::nearbyint(s.value)) {
      throw std::runtime_error("--set: " + s.name + " takes whole numbers, not " +
                               numberText(s.value));
    }
    // The bounds are inclusive: with a range of 1..14, 14 passes while 0 and 15 throw.
    if (s.value < p.min || s.value > p.max) {
      throw std::runtime_error("--set: " + s.name + " = " + numberText(s.value) +
                               " is outside its range " + numberText(p.min) + ".." +
                               numberText(p.max));
    }
    model.writeParameter(*index, s.value);
  }
}

std::string boardFileFor(const std::string& pattern, int board) {
  static const std::string marker = "{n}";
  std::string out = pattern;
  const std::string number = std::to_string(board);
  // The search resumes after the inserted number: "{n}/b{n}" for board 12 gives "12/b12", and "{n"
  // holds no whole marker, so it stays as it is.
  for (std::size_t at = out.find(marker); at != std::string::npos;
       at = out.find(marker, at + number.size())) {
    out.replace(at, marker.size(), number);
  }
  return out;
}

// Each add*Options call opens its own group before adding its options; help and version come last,
// under Program.
BoardCommandLine::BoardCommandLine() {
  addBoardOptions();
  addLinkOptions();
  addFaultOptions();
  addTimingOptions();
  addEspOptions();
  parser_.group("Program");
  // These flags only record the request; this class neither prints nor exits.
  parser_.addFlag(
      "help", "show this help and exit", [this] { showHelp = true; }, 'h');
  parser_.addFlag("version", "show the version and exit", [this] { showVersion = true; });
}

void BoardCommandLine::addBoardOptions() {
  OptionParser& p = parser_;
  BoardOptions& o = shared;
  p.group("Board");
  // Handlers for this object's own fields capture this, and those for BoardOptions capture o, a
  // reference into shared, so both kinds point into this object.
  p.add("board", "FILE",
        "board file: JSON, or parameter lines \"name = value [min max] [int]\"; with --count, "
        "\"{n}\" in FILE stands for the board's number (b-{n}.json: b-1.json for board 1, "
        "b-2.json for board 2...) (default: built-in board)",
        [this](const std::string& v) { boardFile = v; });
  // Each --set is parsed as soon as it is read; whether its board exists is checked later in
  // parse(), and its name and value only in modelFor().
  p.add("set", "[N:]NAME=VALUE",
        "parameter NAME starts at VALUE on board N, or on every board without N; repeatable, "
        "applied in order after the board file (so 2:NAME=... after NAME=... wins on board 2); "
        "calibration offsets are parameters too (--set 2:Offsets_accel_xOffset=0.222); a name "
        "the board lacks or a value it would change (out of range, not whole for a whole-number "
        "parameter) stops the program",
        [this](const std::string& v) { settings.push_back(parseParameterSetting(v)); });
  p.add("count", "N",
        "play N independent boards (1..64), each on its own pseudo-terminal, with its own "
        "state and its own ESP32 MAC (board 1 keeps the profile's MAC, board k adds k - 1), one "
        "PORT line each; with N > 1 each board's --state, --log and --link get its "
        "number before the extension (b.json -> b-1.json, b-2.json...; /tmp/zb -> /tmp/zb-1...) "
        "and its seed is seed + number - 1; --tcp and --udp are refused (default 1)",
        [this](const std::string& v) {
          count = static_cast<int>(OptionParser::toInt(v, 1, MAX_BOARDS));
        });
  p.add("start-in", "MODE",
        "autopilot, or bootloader: the board starts waiting in its bootloader, ready at once, "
        "its firmware flash erased (as after an upload cut short after the erase); not with "
        "--ap-image or --esp-only (default autopilot)",
        [&o](const std::string& v) {
          // Each occurrence sets startInBootloader outright, so the last --start-in wins.
          if (v != "autopilot" && v != "bootloader")
            throw std::invalid_argument("expected autopilot or bootloader");
          o.startInBootloader = v == "bootloader";
        });
  p.add("ap-image", "FILE",
        "autopilot firmware image the board starts with (default: a built-in 16 KiB image)",
        [&o](const std::string& v) { o.apImagePath = v; });
  p.add("state", "FILE",
        "write the board's state (JSON) here on exit and on SIGUSR1; the autopilot image goes to "
        "FILE.ap.bin",
        [&o](const std::string& v) { o.stateFile = v; });
  p.add("log", "FILE", "write a JSON-lines traffic log",
        [&o](const std::string& v) { o.logFile = v; });
  p.add("link", "PATH", "also make a symlink PATH to the pseudo-terminal",
        [&o](const std::string& v) { o.link = v; });
}

void BoardCommandLine::addLinkOptions() {
  OptionParser& p = parser_;
  BoardOptions& o = shared;
  p.group("Links");
  p.add("baud", "RATE",
        "pace bytes at RATE/10 bytes per second in both directions; 0 = no pacing (default 0)",
        [&o](const std::string& v) {
          // 0 is allowed and, per the help text, turns pacing off.
          o.baud = static_cast<int>(OptionParser::toInt(v, 0, 20000000));
        });
  p.add("latency", "SECONDS", "turnaround delay before each answer (default 0)",
        [&o](const std::string& v) { o.latency = OptionParser::toDouble(v, 0, 60); });
  p.add("jitter", "SECONDS",
        "up to this much more turnaround, drawn per answer, so answers overtake each other "
        "(default 0)",
        [&o](const std::string& v) { o.jitter = OptionParser::toDouble(v, 0, 60); });
  p.add("max-pending", "K",
        "requests the board holds at once (received, answer not yet sent); later ones are "
        "dropped unanswered; 0 = no limit (default 0)",
        [&o](const std::string& v) {
          o.maxPending = static_cast<int>(OptionParser::toInt(v, 0, 1000000));
        });
  p.add("tcp", "PORT", "also serve Trovlink on TCP 127.0.0.1:PORT", [&o](const std::string& v) {
    // Ports run 1..65535; parse() refuses either port option together with --count above 1.
    o.tcpPort = static_cast<int>(OptionParser::toInt(v, 1, 65535));
  });
  p.add("udp", "PORT", "also serve Trovlink on UDP PORT, answering the sender of the last datagram",
        [&o](const std::string& v) {
          o.udpPort = static_cast<int>(OptionParser::toInt(v, 1, 65535));
        });
  p.add("udp-bind", "ADDRESS", "local IPv4 address of the UDP socket (default 127.0.0.1)",
        [&o](const std::string& v) { o.udpBind = v; });
}

void BoardCommandLine::addFaultOptions() {
  OptionParser& p = parser_;
  BoardOptions& o = shared;
  p.group("Faults");
  p.add("seed", "N",
        "seed of every random choice (faults, telemetry noise; default 1); with --count, board k "
        "uses N + k - 1",
        [&o](const std::string& v) {
          // The seed is bounded to 0..2^62 as a signed value and then stored as unsigned.
          o.seed = static_cast<std::uint64_t>(OptionParser::toInt(v, 0, (1LL << 62)));
        });
  p.add("drop-rate", "P", "probability that a byte is lost (default 0)",
        [&o](const std::string& v) { o.dropRate = OptionParser::toDouble(v, 0, 1); });
  p.add("corrupt-rate", "P", "probability that a byte is corrupted (default 0)",
        [&o](const std::string& v) { o.corruptRate = OptionParser::toDouble(v, 0, 1); });
  p.add("fault-direction", "DIR",
        "where byte faults apply: rx (host to board), tx (board to host), both (default)",
        [&o](const std::string& v) {
          if (v != "rx" && v != "tx" && v != "both")
            throw std::invalid_argument("expected rx, tx or both");
          // rx clears faultsOnTx, tx clears faultsOnRx, and both leaves both flags set.
          o.faultsOnRx = v != "tx";
          o.faultsOnTx = v != "rx";
        });
  p.add("check-baud", "on|off",
        "bridge and ESP32 modes: garble bytes while the port's line rate differs from the ESP32's "
        "(default off)",
        [&o](const std::string& v) { o.checkBaud = OptionParser::toBool(v); });
  p.add("lose-reply", "N",
        "the bootloader loses its reply to the Nth write request (from 1: write-restart, chunks, "
        "finalize), which still acts; once per run (default none)",
        [&o](const std::string& v) {
          // Counted from 1 here, up to 2^40.
          o.loseReply = static_cast<std::size_t>(OptionParser::toInt(v, 1, 1LL << 40));
        });
  p.add("silent-after", "N", "the autopilot falls silent after sending N frames (0 = silent board)",
        [&o](const std::string& v) { o.silentAfter = OptionParser::toInt(v, 0, 1LL << 62); });
  p.add("hangup-after", "N",
        "the board is unplugged (the pseudo-terminal closed) after the autopilot sent N frames",
        [&o](const std::string& v) { o.hangupAfter = OptionParser::toInt(v, 0, 1LL << 62); });
}

void BoardCommandLine::addTimingOptions() {
  OptionParser& p = parser_;
  BoardOptions& o = shared;
  p.group("Timing");
  p.add("boot-time", "SECONDS",
        "silence after a restart, also before the bootloader answers (default 0.5)",
        [&o](const std::string& v) { o.bootTime = OptionParser::toDouble(v, 0, 600); });
  p.add("erase-time", "SECONDS",
        "time the bootloader takes to erase the firmware flash (default 0.5)",
        [&o](const std::string& v) { o.eraseTime = OptionParser::toDouble(v, 0, 600); });
  p.add("calibration-time", "SECONDS",
        "delay between COMMAND_QUEUED and the final answer of calibrations (default 0.5)",
        [&o](const std::string& v) { o.calibrationTime = OptionParser::toDouble(v, 0, 600); });
  p.add("telemetry-rate", "HZ",
        "COMPONENT_MESSAGE frames per second per component; 0 = none (default 0)",
        [&o](const std::string& v) { o.telemetryRate = OptionParser::toDouble(v, 0, 1000); });
}

void BoardCommandLine::addEspOptions() {
  OptionParser& p = parser_;
  BoardOptions& o = shared;
  p.group("ESP32");
  p.addFlag("esp-only", "just the ESP32 ROM loader on the pseudo-terminal",
            [&o] { o.espOnly = true; });
  p.add(
      "esp-erase-ms", "MS", "ESP32 flash erase time per 4 KiB sector (default 0)",
      [&o](const std::string& v) { o.espEraseMsPerSector = OptionParser::toDouble(v, 0, 10000); });
  p.add("esp-banner", "on|off", "the ESP32 prints its boot banner on reset (default on)",
        [&o](const std::string& v) { o.espBanner = OptionParser::toBool(v); });
  p.add("esp-profile", "NAME", "ESP32 eFuse profile: v1, v3, single-core, no-bt (default v1)",
        [&o](const std::string& v) { o.espProfile = v; });
  p.add("esp-ignore-syncs", "N", "the ESP32 leaves the first N valid SYNCs unanswered (default 0)",
        [&o](const std::string& v) {
          o.espIgnoreSyncs = static_cast<std::size_t>(OptionParser::toInt(v, 0, 1000));
        });
  p.add("esp-drop-replies", "N[,M...]",
        "the ESP32 loses its replies to these commands (they still act), numbered from 1 over "
        "every command packet it hears, SYNCs included, as the state file's esp32.commands counts "
        "them (default none)",
        [&o](const std::string& v) {
          // The list is cleared first, so a repeated option replaces the earlier list instead of
          // extending it.
          o.espDropReplies.clear();
          std::size_t from = 0;
          for (;;) {
            // On the last item comma is npos, so comma - from is huge and substr takes the rest of
            // the text: "3,5" gives 3, then 5. Each item must parse as a number of at least 1.
            const std::size_t comma = v.find(',', from);
            o.espDropReplies.push_back(static_cast<std::size_t>(
                OptionParser::toInt(v.substr(from, comma - from), 1, 1LL << 40)));
            if (comma == std::string::npos) break;
            from = comma + 1;
          }
        });
}

void BoardCommandLine::parse(const std::vector<std::string>& args) {
  parser_.parse(args);
  // The checks between options run after every option is read, so their order on the line does not
  // matter: "--set 2:... --count 2" passes.
  if (count > 1 && (shared.tcpPort > 0 || shared.udpPort > 0)) {
    throw OptionError("--tcp and --udp serve a single board: not with --count " +
                      std::to_string(count));
  }
  // startInBootloader reflects the last --start-in given, so "bootloader" followed by "autopilot"
  // lifts this check.
  if (shared.startInBootloader && (shared.espOnly || !shared.apImagePath.empty())) {
    throw OptionError(
        "--start-in bootloader starts the board with its firmware flash erased: not with " +
        std::string(shared.espOnly ? "--esp-only" : "--ap-image"));
  }
  // Board 0 (every board) never exceeds count; the message says either "is 1 board" or "are N
  // boards".
  for (const auto& s : settings) {
    if (s.board > count) {
      throw OptionError("--set " + std::to_string(s.board) + ":" + s.name + ": there " +
                        (count == 1 ? "is 1 board" : "are " + std::to_string(count) + " boards"));
    }
  }
}

// The program's description and its exit statuses wrap the parser's list of options.
std::string BoardCommandLine::help() const {
  return "zalt-board: a virtual drone autopilot board (Trovlink autopilot, bootloader,\n"
         "ESP32 ROM loader behind the USB/UART bridge) on a pseudo-terminal.\n"
         "Prints \"PORT <path>\" first (one line per board, in board order, with --count);\n"
         "serves until SIGINT/SIGTERM; SIGUSR1 writes the state file(s).\n"
         "Boards that differ: --count 2 --set 1:Batt_cells=3 --set 2:Batt_cells=6, or\n"
         "--count 2 --board b-{n}.json (b-1.json, b-2.json).\n\n" +
         parser_.help() +
         "\nExit status: 0 after SIGINT or SIGTERM, 1 when a board cannot start (bad board\n"
         "file, --set value, port or socket), 2 for a bad command line.\n";
}

BoardModel BoardCommandLine::modelFor(int board) const {
  // With "{n}" in the pattern each board loads its own file, otherwise every board loads the same
  // one; the board's --set values go on top, and a failure in either step throws.
  BoardModel model = boardFile.empty() ? defaultModel() : loadModel(boardFileFor(boardFile, board));
  applyParameterSettings(model, settings, board);
  return model;
}

}  // namespace sim
