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
// program at once.
#include <signal.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "espflash/espflash.h"
#include "proto/transport/port_list.h"

namespace {

const char* kUsage =
    "usage: zalt-esp [--extra-ports GLOB]... [--after no_reset|hard_reset]\n"
    "                [--connect-attempts N] [-b BAUD] [-p PORT] COMMAND ...\n"
    "commands:\n"
    "  write_flash OFFSET PATH [OFFSET PATH ...] [--erase-all]\n"
    "  read_mac\n"
    "  erase_region OFFSET LENGTH\n";

std::atomic<bool> interrupted{false};
volatile std::sig_atomic_t stopSignal = 0;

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
  options.interrupt = &interrupted;
  installStopHandlers();
  try {
    espflash::run(args, options);
    return 0;
  } catch (const espflash::Interrupted& e) {
    std::cout << std::flush;
    std::cerr << e.what() << "\n";
    return 128 + stopSignal;
  } catch (const espflash::UsageError& e) {
    std::cerr << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << e.what() << "\n";
    return 1;
  }
}
