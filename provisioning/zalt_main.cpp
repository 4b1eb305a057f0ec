// zalt: the provisioning tool's command-line mode.
#include <string>
#include <vector>

#include "provisioning/command_serial.h"

int main(int argc, char** argv) {
  return zalt::main(std::vector<std::string>(argv, argv + argc));
}
