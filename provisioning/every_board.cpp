#include "provisioning/every_board.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "provisioning/board_console.h"
#include "provisioning/events.h"
#include "provisioning/port_follower.h"
#include "provisioning/stop_signals.h"

namespace zalt {

namespace {

// The steps after which a board may come back under another port name.
const std::set<std::string> RESTARTING_STEPS = {"reset", "bridge_reset", "ap_bootloader_reset",
                                                "ap_firmware"};

// True when the standard output is a terminal that takes the live block's
// cursor moves.
bool live_console() {
#ifdef _WIN32
  if (!_isatty(_fileno(stdout))) return false;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return GetConsoleMode(out, &mode) &&
         SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#else
  return ::isatty(STDOUT_FILENO) != 0;
#endif
}

}  // namespace

std::vector<BoardRecord> run_on_every_board(const Options& options,
                                            const std::vector<trov::PortEntry>& ports,
                                            const EveryBoardHooks& hooks) {
  std::vector<BoardRecord> records(ports.size());
  PortClaims claims;
  const PortListing listing =
      hooks.listing ? hooks.listing : PortListing([] { return trov::listPorts(); });
  std::vector<std::thread> workers;
  workers.reserve(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    workers.emplace_back([&, i] {
      const trov::PortEntry& port = ports[i];
      BoardScope scope(board_label(port.device));
      BoardRecord& record = records[i];
      PortFollower follower(port, claims, listing);
      try {
        Options own = options;
        own.port = {port.device};
        CommandSerial sequencer(own);
        sequencer.skip_after_failure = true;
        sequencer.backup_label = board_file_label(port.device);
        sequencer.port_source = [&] {
          return std::vector<trov::PortEntry>{{follower.locate(), port.description}};
        };
        sequencer.before_step = [&](const std::string& step) {
          if (RESTARTING_STEPS.contains(step)) follower.before_restart();
        };
        if (hooks.prepare) hooks.prepare(sequencer);
        sequencer();
        record = sequencer.record();
      } catch (const std::exception& e) {
        // Nothing ran on this board (its files could not be read).
        std::cout << e.what() << std::endl;
        record.start = record.end = std::chrono::system_clock::now();
        StepRecord start("start", StepRecord::FAILED);
        start.detail.emplace_back("error", std::string(e.what()));
        record.steps = {start};
      }
      // Where the board was last found.
      record.port = follower.device();
      record.usb_serial = follower.serial_number();
      record.identified = follower.identified();
      record.note = follower.note();
      if (hooks.finished) hooks.finished(record);
    });
  }
  for (std::thread& worker : workers) worker.join();
  return records;
}

bool report_usable(const Options& options) {
  if (!options.report) return true;
  const std::optional<std::string> refusal = base::appendRefusal(*options.report);
  if (!refusal) return true;
  std::cerr << "zalt: cannot append records to the report file \"" << *options.report
            << "\": " << *refusal << "; no board was touched" << std::endl;
  return false;
}

bool write_report(const Options& options, const BoardRecord& record) {
  if (!options.report) return true;
  try {
    append_report(*options.report, record);
    return true;
  } catch (const std::exception& e) {
    std::cerr << "zalt: could not append the record of " << record.port << " to \""
              << *options.report << "\": " << e.what() << std::endl;
    return false;
  }
}

int every_board_main(const Options& options) {
  std::vector<trov::PortEntry> ports = trov::listPorts();
  if (!options.port.empty()) {
    // The named ports, with what the listing knows of them (the USB serial
    // number that lets a board be followed).
    std::vector<trov::PortEntry> named;
    for (const std::string& name : options.port) {
      const auto listed = std::find_if(ports.begin(), ports.end(),
                                       [&](const trov::PortEntry& e) { return e.device == name; });
      named.push_back(listed != ports.end() ? *listed : trov::PortEntry{name, "n/a"});
    }
    ports = std::move(named);
  }
  if (ports.empty()) {
    std::cout << "No serial port found: no board to work on" << std::endl;
    return 1;
  }
  std::vector<BoardRecord> records;
  bool reported = true;
  {
    BoardConsole console(std::cout.rdbuf(), live_console());
    for (const trov::PortEntry& port : ports) console.add_board(board_label(port.device));
    std::mutex report_mutex;
    EveryBoardHooks hooks;
    hooks.finished = [&](const BoardRecord& record) {
      console.finish_board(current_board(), record.outcome());
      std::lock_guard lock(report_mutex);
      reported = write_report(options, record) && reported;
    };
    records = run_on_every_board(options, ports, hooks);
    console.print_summary(records);
  }
  if (stop_requested()) return report_interrupted();
  if (!reported) return 1;
  for (const BoardRecord& record : records) {
    if (!record.succeeded()) return 1;
  }
  return 0;
}

}  // namespace zalt
