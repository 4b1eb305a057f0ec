// zalt-miniloader: uploads autopilot firmware images through the bootloader.
//   zalt-miniloader --serial PORT [--baudrate N] [--serial2 PORT] IMAGE...
#include <string>
#include <vector>

#include "miniloader/flasher.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (!args.empty()) {
    const auto slash = args.front().rfind('/');
    if (slash != std::string::npos) args.front().erase(0, slash + 1);
  }
  return miniloader::flasherMain(args);
}
