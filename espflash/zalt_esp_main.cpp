// zalt-esp: runs one flasher vector by hand.
//
//   zalt-esp [--extra-ports GLOB]... <flasher arguments>
//
// --extra-ports (this program's own option, before the flasher's) adds ports
// that the platform listing does not show, such as a virtual board's link
// "/tmp/zalt-board-*", to the port search. Exit status: 0 on success, 1 when
// the flasher fails, 2 for a vector that breaks the grammar, 128 + the signal
// after SIGINT or SIGTERM: the run stops at its next wait and switches the
// chip back to the rate it found it at first; a second signal ends the
// program at once. Errors go to standard error as "zalt-esp: <message>".
#include <signal.h>
#ifdef _WIN32
#define NOGDI  // its ERROR macro would clash with our names
#include <windows.h>
#endif

#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "base/version.h"
#include "espflash/espflash.h"
#include "proto/transport/port_list.h"

namespace {

const char* USAGE =
    "usage: zalt-esp [--extra-ports GLOB]... [--after no_reset|hard_reset]\n"
    "                [--connect-attempts N] [-b BAUD] [-p PORT] COMMAND ...\n"
    "       zalt-esp -h|--help|--version\n";

const char* HELP =
    "\n"
    "Writes the flash of the board's ESP32 (and reads its MAC) through the chip's\n"
    "serial ROM loader, with the autopilot in its USB/UART bridge mode.\n"
    "\n"
    "commands:\n"
    "  write_flash OFFSET PATH [OFFSET PATH ...] [--erase-all]\n"
    "                        write each image at its offset, checked by MD5;\n"
    "                        --erase-all erases the whole flash first\n"
    "  read_mac              print the chip's MAC address\n"
    "  erase_region OFFSET LENGTH\n"
    "                        erase LENGTH bytes (multiples of 4096)\n"
    "Numbers are decimal or 0x hexadecimal.\n"
    "\n"
    "options:\n"
    "  -p, --port PORT       serial port (default: every serial port in turn until\n"
    "                        one answers)\n"
    "  -b, --baud BAUD       rate of the transfer; the chip is reached at 115200 and\n"
    "                        switched to BAUD (default 115200). 1 MiB that does not\n"
    "                        compress takes about 99 s at the default, about 14 s\n"
    "                        with -b 921600\n"
    "  --after no_reset|hard_reset\n"
    "                        what follows: stay in the ROM loader, or restart the\n"
    "                        chip (default hard_reset)\n"
    "  --connect-attempts N  connection attempts per port (default 7)\n"
    "  --extra-ports GLOB    also search ports matching GLOB that the system does\n"
    "                        not list, e.g. a virtual board's /tmp/zalt-board-*;\n"
    "                        may repeat; must come first (default none)\n"
    "  -h, --help            this text\n"
    "  --version             the version\n"
    "\n"
    "example:\n"
    "  zalt-esp -b 921600 -p /dev/ttyACM0 write_flash 0x1000 bootloader.bin \\\n"
    "      0x8000 partitions.bin 0x10000 app.bin\n"
    "\n"
    "exit status: 0 success, 1 the flasher failed, 2 a bad command line,\n"
    "130 or 143 interrupted by SIGINT or SIGTERM\n";

std::atomic<bool> interrupted{false};
volatile std::sig_atomic_t stopSignal = 0;

#ifdef _WIN32
// Ctrl+C / Ctrl+Break / closing the console window; the system calls this
// on a thread of its own. The second one takes its default course.
BOOL WINAPI onConsoleStop(DWORD event) {
  if (interrupted.exchange(true)) return FALSE;
  stopSignal = event == CTRL_CLOSE_EVENT ? SIGTERM : SIGINT;
  return TRUE;
}

void installStopHandlers() { ::SetConsoleCtrlHandler(onConsoleStop, TRUE); }
#else
void onStopSignal(int signal) {
  stopSignal = signal;
  interrupted = true;
}

void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;  // the second signal takes its default course
  for (int s : {SIGINT, SIGTERM}) sigaction(s, &action, nullptr);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> extra;
  while (!args.empty() && args.front() == "--extra-ports") {
    if (args.size() < 2) {
      std::cerr << "zalt-esp: option --extra-ports needs a value\n" << USAGE;
      return 2;
    }
    extra.push_back(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::cerr << "zalt-esp: no command given\n" << USAGE;
    return 2;
  }
  if (args.front() == "-h" || args.front() == "--help") {
    std::cout << USAGE << HELP;
    return 0;
  }
  if (args.front() == "--version") {
    std::cout << "zalt-esp " << base::VERSION << "\n";
    return 0;
  }
  espflash::Options options;
  options.listPorts = [extra] { return trov::listPorts(extra); };
  options.interrupt = &interrupted;
  installStopHandlers();
  try {
    espflash::run(args, options);
    return 0;
  } catch (const espflash::Interrupted& e) {
    std::cout << std::flush;
    std::cerr << "zalt-esp: " << e.what() << "\n";
    return 128 + stopSignal;
  } catch (const espflash::UsageError& e) {
    std::cerr << "zalt-esp: " << e.what() << "\n" << USAGE;
    return 2;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "zalt-esp: " << e.what() << "\n";
    return 1;
  }
}
