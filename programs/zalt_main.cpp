// zalt: the provisioning tool (command-line mode; --gui opens the window).
#include <string>
#include <vector>

#include "gui/gui_wrapper.h"
#include "provisioning/program.h"
#include "provisioning/stop_signals.h"

int main(int argc, char** argv) {
  zalt::ignore_file_size_signal();
  return zalt::main(std::vector<std::string>(argv, argv + argc), zalt::gui::run_gui);
}
