// Running the steps on every board at once: zalt --all_ports, and the
// window's "Run on every board".
//
// run_on_every_board() makes one sequencer per port, each set to stop at its
// first failed step and to put the port's label into its backup's name, and
// runs them all at once, each on a thread of its own inside a BoardScope (so
// that its lines and events carry the board). A board that fails, goes
// silent or is unplugged changes nothing for the others.
//
// Each board is followed from port to port by its USB serial number where
// the platform reports one (port_follower.h); its record tells where it
// was last found and how it was told apart.
//
// Every board is named by its label among the run's (board_labels()): in
// its console lines, the live block, the summary and its backup's name.
//
// every_board_main() is the command-line mode with --all_ports: the ports
// are named_ports() of the --port names and the platform's listing; the
// console is a
// BoardConsole (a live block on a terminal), the summary table follows, and
// with --report every board's record is appended to the file. Its exit
// status is 0 only when every board succeeded in every step, 1 otherwise
// (also when no port is present), 128 + the signal after a stop.
//
// Thread rules: both are called on one thread, which they block until
// every board's thread has ended. `prepare` and `finished` run on the
// board's thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "proto/transport/port_list.h"
#include "provisioning/board_record.h"
#include "provisioning/command_serial.h"

namespace zalt {

struct EveryBoardHooks {
  // Called with each board's sequencer before its run.
  std::function<void(CommandSerial&)> prepare;
  // Called with each board's record when its run has ended.
  std::function<void(const BoardRecord&)> finished;
  // The platform's port listing, through which a board that comes back
  // under another port name is followed (port_follower.h); none:
  // trov::listPorts().
  trov::PortListing listing;
};

// Runs `options`' steps on each of `ports` at once; returns the records in
// the order of `ports`.
std::vector<BoardRecord> run_on_every_board(const Options& options,
                                            const std::vector<trov::PortEntry>& ports,
                                            const EveryBoardHooks& hooks = {});

// The ports' device names, in order (for board_labels()).
std::vector<std::string> devices_of(const std::vector<trov::PortEntry>& ports);

// The ports a run on every board works on: `names` (the --port names) in
// their order, each with what `listing` knows of it (its description and
// the USB serial number by which its board is followed, or "n/a" and none
// when it is not listed); without names, every port listed.
std::vector<trov::PortEntry> named_ports(const std::vector<std::string>& names,
                                         const trov::PortListing& listing);

// The command-line mode with --all_ports (see above).
int every_board_main(const Options& options);

// True when no --report file is named or records can be appended to it
// (base::appendRefusal: an existing regular file, or none yet in a folder
// where one can be made; it is not made here); else says why on the error
// stream. Checked before any board is touched.
bool report_usable(const Options& options);

// Appends `record` to the --report file, when one is named; a failure is
// said on the error stream and makes the result false.
bool write_report(const Options& options, const BoardRecord& record);

}  // namespace zalt
