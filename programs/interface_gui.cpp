// zalt-gui: the shipped program. It opens the main window: the command line
// is replaced by the program's name and "--gui", so whatever else was typed
// is discarded (zalt-gui --tr_reset resets nothing). Only -h/--help and
// --version as the first argument answer instead of opening the window.
#include <iostream>
#include <string>
#include <vector>

#include "base/version.h"
#include "gui/gui_wrapper.h"
#include "provisioning/program.h"
#include "provisioning/stop_signals.h"

namespace {

constexpr const char* USAGE = "usage: zalt-gui [-h] [--version]\n";

constexpr const char* HELP =
    "\n"
    "Opens the window of the Zalt service tool: parameters, calibration offsets,\n"
    "ESP32 and autopilot firmware for the board on the serial ports. The same\n"
    "operations run from the command line with zalt (zalt --help).\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Any other argument is ignored: the window opens.\n"
    "\n"
    "exit status: 0 the window was closed, 1 the window could not be opened\n"
    "(no display)\n";

}  // namespace

int main(int argc, char** argv) {
  zalt::ignore_file_size_signal();
  const std::string program = argc > 0 ? argv[0] : "zalt-gui";
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "-h" || first == "--help") {
    std::cout << USAGE << HELP;
    return 0;
  }
  if (first == "--version") {
    std::cout << "zalt-gui " << base::VERSION << "\n";
    return 0;
  }
  return zalt::main({program, "--gui"}, zalt::gui::run_gui);
}
