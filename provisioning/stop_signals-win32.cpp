// Windows: the system calls the console handler on a thread of its own for
// Ctrl+C, Ctrl+Break and the console window closed; it does what the watcher
// thread does on POSIX.
#define NOGDI  // its ERROR macro would clash with our names
#include <windows.h>

#include <csignal>

#include "provisioning/stop_signals.h"

namespace zalt {

namespace {

BOOL WINAPI on_console_stop(DWORD event) {
  request_stop(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM);
  return TRUE;
}

}  // namespace

StopSignals::StopSignals() { ::SetConsoleCtrlHandler(on_console_stop, TRUE); }

StopSignals::~StopSignals() { ::SetConsoleCtrlHandler(on_console_stop, FALSE); }

void ignore_file_size_signal() {}

}  // namespace zalt
