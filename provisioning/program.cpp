#include "provisioning/program.h"

#include <iostream>

#include "provisioning/command_serial.h"
#include "provisioning/every_board.h"
#include "provisioning/stop_signals.h"

namespace zalt {

int main(const std::vector<std::string>& argv, const GuiMode& gui_mode) {
  const Options options = parse_arguments(argv);
  if (options.gui && gui_mode) return gui_mode(argv, options);
  if (options.gui) {
    std::cerr << (argv.empty() ? std::string("zalt") : argv[0])
              << ": the graphical front end is not part of this build\n";
    return 1;
  }
  if (options.conn_type != "serial") return 0;
  // Before any board is touched: a report that cannot be written would
  // otherwise be found out only after every board was worked on.
  if (!report_usable(options)) return 2;
  // Before the sequencer makes any thread (see StopSignals).
  StopSignals stop_signals;
  print_status_line("serial");
  if (options.all_ports) return every_board_main(options);
  CommandSerial sequencer(options);
  sequencer();
  const bool reported = write_report(options, sequencer.record());
  if (stop_requested()) return report_interrupted();
  return sequencer.succeeded() && reported ? 0 : 1;
}

}  // namespace zalt
