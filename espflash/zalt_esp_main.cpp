// zalt-esp: runs one flasher vector by hand.
//
//   zalt-esp [--extra-ports GLOB]... <flasher arguments>
//
// --extra-ports (this program's own option, before the flasher's) adds ports
// that the platform listing does not show, such as a virtual board's link
// "/tmp/zalt-board-*", to the port search. Exit status: 0 on success, 1 when
// the flasher fails, 2 for a vector that breaks the grammar.
#include <iostream>
#include <string>
#include <vector>

#include "espflash/espflash.h"
#include "proto/port_list.h"

namespace {

const char* kUsage =
    "usage: zalt-esp [--extra-ports GLOB]... [--after no_reset|hard_reset]\n"
    "                [--connect-attempts N] [-b BAUD] [-p PORT] COMMAND ...\n"
    "commands:\n"
    "  write_flash OFFSET PATH [OFFSET PATH ...] [--erase-all]\n"
    "  read_mac\n"
    "  erase_region OFFSET LENGTH\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> extra;
  while (!args.empty() && args.front() == "--extra-ports") {
    if (args.size() < 2) {
      std::cerr << "option --extra-ports needs a value\n" << kUsage;
      return 2;
    }
    extra.push_back(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args.front() == "-h" || args.front() == "--help") {
    std::cerr << kUsage;
    return args.empty() ? 2 : 0;
  }
  espflash::Options options;
  options.listPorts = [extra] { return trov::listPorts(extra); };
  try {
    espflash::run(args, options);
    return 0;
  } catch (const espflash::UsageError& e) {
    std::cerr << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << e.what() << "\n";
    return 1;
  }
}
