// The program zalt's main routine: the command line, then the command-line
// mode (one sequencer, or a run on every board with --all_ports) or the
// window.
//
// main() parses the argument vector, then runs the mode. Its exit status is
// 0 when every device step of the run succeeded, 1 otherwise (also when a
// device step found no port, a comparison found differences, a review was
// cancelled, or a firmware upload left a board erased), 2 for an option
// error, 128 + the signal when SIGINT or SIGTERM stopped the run.
//
// Thread rules: called once, on the program's main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "provisioning/options.h"

namespace zalt {

// The GUI mode, given the argument vector and the parsed options; returns
// the exit status.
using GuiMode = std::function<int(const std::vector<std::string>& argv, const Options& options)>;

// The main routine: parses `argv` (program name first) and runs the
// command-line mode, or `gui_mode` when --gui is given. Returns the exit
// status (option errors and --help end the process inside the parser).
int main(const std::vector<std::string>& argv, const GuiMode& gui_mode = {});

}  // namespace zalt
