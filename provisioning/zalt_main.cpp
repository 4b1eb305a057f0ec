// zalt: the provisioning tool (command-line mode; --gui opens the window).
#include <string>
#include <vector>

#include "gui/gui_wrapper.h"
#include "provisioning/command_serial.h"

int main(int argc, char** argv) {
  return zalt::main(std::vector<std::string>(argv, argv + argc), zalt::gui::run_gui);
}
