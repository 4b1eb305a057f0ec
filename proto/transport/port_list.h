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
// Sorted by plain text order of the device name; a device named twice (by
// sysfs and by a pattern) is listed once. Entries named by a pattern have the
// description "n/a".
std::vector<PortEntry> listPorts(const std::vector<std::string>& extra = {});

namespace detail {
// listPorts() over another sysfs tree and device directory (tests use a fake
// tree): the entries of <sysRoot>/class/tty that have a device link and a node
// in devDir, less the placeholder UARTs (a "type" of 0: no hardware behind
// them) and the port that serves as the kernel's console; the description is the "product" of the nearest USB device above.
std::vector<PortEntry> listPorts(const std::string& sysRoot,
                                 const std::string& devDir,
                                 const std::vector<std::string>& extra);
}  // namespace detail

}  // namespace trov
