// Listing the serial ports present (Linux: from sysfs, port_list-linux.cpp).
//
// Thread rules: listPorts() keeps no state; any thread may call it.
#pragma once

#include <string>
#include <vector>

namespace trov {

struct PortEntry {
  std::string device;       // the name that opens it, e.g. /dev/ttyACM0
  std::string description;  // USB product description, or "n/a"
  // The entry's text form: "<device> - <description>".
  std::string text() const;
};

// The serial ports present, sorted by device name. USB serial adapters and
// ACM devices, plus the ports named in `extra` (device paths or glob
// patterns such as "/tmp/zalt-board-*") that exist; the virtual board's
// links are found that way.
std::vector<PortEntry> listPorts(const std::vector<std::string>& extra = {});

}  // namespace trov
