// POSIX: a write over the file-size limit fails instead of ending the
// program. (SIGINT and SIGTERM: base/stop_signal_watcher-posix.cpp.)
#include <signal.h>

#include "provisioning/stop_signals.h"

namespace zalt {

void ignore_file_size_signal() { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace zalt
