// zalt-gui: the shipped program. It always opens the main window: the
// command line is replaced by the program's name and "--gui".
#include <string>
#include <vector>

#include "gui/gui_wrapper.h"
#include "provisioning/command_serial.h"

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "zalt-gui";
  return zalt::main({program, "--gui"}, zalt::gui::run_gui);
}
