// Windows: no file-size signal. (The console's stops:
// base/stop_signal_watcher-win32.cpp.)
#include "provisioning/stop_signals.h"

namespace zalt {

void ignore_file_size_signal() {}

}  // namespace zalt
