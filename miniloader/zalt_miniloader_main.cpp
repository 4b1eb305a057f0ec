// zalt-miniloader: uploads autopilot firmware images through the bootloader.
//   zalt-miniloader --serial PORT [--baudrate N] [--serial2 PORT] [--no-prompt] IMAGE...
// On a terminal the progress line is redrawn only when its text changes.
#include <unistd.h>

#include <string>
#include <vector>

#include "miniloader/miniloader.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (!args.empty()) {
    const auto slash = args.front().rfind('/');
    if (slash != std::string::npos) args.front().erase(0, slash + 1);
  }
  miniloader::FlasherIo io;
  io.writer.redrawOnlyOnChange = ::isatty(STDOUT_FILENO) != 0;
  return miniloader::flasherMain(args, io);
}
