/*
 * Runs the configured steps on many boards at once, one thread per port, and collects one
 * BoardRecord per port in the order of the ports. Each thread builds its own CommandSerial from a
 * copy of the options. A PortFollower finds that board again under whatever port name it
 * reappears. The run files are read once before any thread starts and shared read-only.
 * every_board_main wires a BoardConsole and the report file into the `finished` hook, then turns
 * the records into the exit status.
 */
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
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/mutex.h"
#include "provisioning/board_console.h"
#include "provisioning/events.h"
#include "provisioning/port_follower.h"
#include "provisioning/stop_signals.h"

namespace zalt {

namespace {

// True when the standard output is a terminal that takes the live block's
// cursor moves.
bool live_console() {
#ifdef _WIN32
  // Output redirected to a file or pipe gets plain lines. A console whose mode cannot be set to
  // take escape sequences also gets no live block.
  if (!_isatty(_fileno(stdout))) return false;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return GetConsoleMode(out, &mode) &&
         SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#else
  return ::isatty(STDOUT_FILENO) != 0;
#endif
}

// The record of a board on which nothing could run, and why (printed).
BoardRecord not_run(const std::string& device, const std::string& why) {
  print_failure_line(why);
  BoardRecord record;
  record.port = device;
  // No board work happened, so start and end are the same instant.
  record.start = record.end = std::chrono::system_clock::now();
  StepRecord start("start", StepRecord::FAILED);
  start.detail.emplace_back("error", why);
  record.steps = {start};
  return record;
}

}  // namespace

std::vector<BoardRecord> run_on_every_board(const Options& options,
                                            const std::vector<trov::PortEntry>& ports,
                                            const EveryBoardHooks& hooks) {
  // Sized before any thread starts, so each thread writes only slot `i` and the vector is never
  // resized while threads run.
  std::vector<BoardRecord> records(ports.size());
  PortClaims claims;
  const trov::PortListing listing =
      hooks.listing ? hooks.listing : trov::PortListing([] { return trov::listPorts(); });
  const std::vector<std::string> labels = board_labels(devices_of(ports));
  // Read once for every board: each board's record names the bytes it got.
  const std::shared_ptr<const RunFiles> files = read_run_files(options);
  // Captures locals by reference. This holds only because every thread is joined before the
  // function returns.
  const auto run_board = [&](std::size_t i) {
    const trov::PortEntry& port = ports[i];
    BoardScope scope(labels[i]);
    BoardRecord& record = records[i];
    PortFollower follower(port, claims, listing);
    try {
      // A per-board copy, so narrowing `port` to this board leaves the other threads' options
      // alone.
      Options own = options;
      own.port = {port.device};
      CommandSerial sequencer(own, files);
      sequencer.skip_after_failure = true;
      sequencer.backup_label = file_safe_label(labels[i]);
      // Each board keeps its offsets in a file of its own: by its USB serial
      // number, or by its port when it has none (then only what its own dump
      // wrote in this run may be written back).
      sequencer.offsets_file =
          offsets_filename(file_safe_label(follower.identified() ? follower.serial_number()
                                                                 : labels[i]));
      sequencer.offsets_from_own_dump_only = !follower.identified();
      // Asked on each connect, so a board that came back under another device name is reached
      // there.
      sequencer.port_source = [&] {
        return std::vector<trov::PortEntry>{{follower.locate(), port.description}};
      };
      sequencer.before_step = [&](const StepInfo& step) {
        // The follower is told before a restarting step so it can find the board after it drops
        // off and re-enumerates.
        if (step.restarts) follower.before_restart();
      };
      if (hooks.prepare) hooks.prepare(sequencer);
      sequencer();
      record = sequencer.record();
    } catch (const std::exception& e) {
      // Any exception from setting up or running the sequencer becomes a failed "start" record.
      // The follower's findings below are still added to it.
      record = not_run(port.device, e.what());
    }
    record.usb_serial = follower.serial_number();
    record.identified = follower.identified();
    record.note = follower.note();
    if (hooks.finished) hooks.finished(record);
  };
  std::vector<std::thread> workers;
  workers.reserve(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    try {
      workers.emplace_back(run_board, i);
    } catch (const std::system_error& e) {
      // No thread for this board (the system's limit): it is not touched,
      // and the boards already running go on.
      records[i] = not_run(ports[i].device,
                           std::string("no thread could be started for the board: ") + e.what());
      // Lets current_board() inside `finished` name this board, as the console hook in
      // every_board_main relies on.
      BoardScope scope(labels[i]);
      if (hooks.finished) hooks.finished(records[i]);
    }
  }
  for (std::thread& worker : workers) worker.join();
  return records;
}

bool report_usable(const Options& options) {
  if (!options.report) return true;
  // A value here is the reason appending would be refused; no value means the file can take
  // records.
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

std::vector<std::string> devices_of(const std::vector<trov::PortEntry>& ports) {
  std::vector<std::string> devices;
  devices.reserve(ports.size());
  for (const trov::PortEntry& port : ports) devices.push_back(port.device);
  return devices;
}

std::vector<trov::PortEntry> named_ports(const std::vector<std::string>& names,
                                         const trov::PortListing& listing) {
  std::vector<trov::PortEntry> ports = listing();
  // Without names, every listed port is used. Either way the listing is asked exactly once.
  if (names.empty()) return ports;
  std::vector<trov::PortEntry> named;
  for (const std::string& name : names) {
    const auto listed = std::find_if(ports.begin(), ports.end(),
                                     [&](const trov::PortEntry& e) { return e.device == name; });
    // A name the listing does not know is still worked on, with description "n/a" and no serial
    // number to follow it by.
    named.push_back(listed != ports.end() ? *listed : trov::PortEntry{name, "n/a"});
  }
  return named;
}

int every_board_main(const Options& options) {
  const std::vector<trov::PortEntry> ports =
      named_ports(options.port, [] { return trov::listPorts(); });
  if (ports.empty()) {
    std::cout << "No serial port found: no board to work on" << std::endl;
    return 1;
  }
  std::vector<BoardRecord> records;
  bool reported = true;
  {
    BoardConsole console(std::cout.rdbuf(), live_console());
    for (const std::string& label : board_labels(devices_of(ports))) console.add_board(label);
    base::Mutex report_mutex;
    EveryBoardHooks hooks;
    hooks.finished = [&](const BoardRecord& record) {
      console.finish_board(current_board(), record.outcome());
      // Board threads finish concurrently. The lock keeps appends to the report file and updates
      // of `reported` from interleaving.
      base::Lock lock(report_mutex);
      // write_report is called first so every record is appended even after an earlier failure.
      // `&& reported` then keeps any failure: true, false, true gives false.
      reported = write_report(options, record) && reported;
    };
    records = run_on_every_board(options, ports, hooks);
    console.print_summary(records);
  }
  // A stop outranks report and board failures in the exit status.
  if (stop_requested()) return report_interrupted();
  if (!reported) return 1;
  for (const BoardRecord& record : records) {
    if (!record.succeeded()) return 1;
  }
  return 0;
}

}  // namespace zalt
