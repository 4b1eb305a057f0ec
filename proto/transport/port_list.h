// Listing the serial ports present (Linux: from sysfs, port_list-linux.cpp;
// Windows: from the registry's serial-port map, port_list-win32.cpp).
//
// Thread rules: listPorts() keeps no state; any thread may call it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace trov {

struct PortEntry {
  PortEntry() = default;
  PortEntry(std::string device, std::string description, std::string serialNumber = {})
      : device(std::move(device)),
        description(std::move(description)),
        serial_number(std::move(serialNumber)) {}

  std::string device;       // the name that opens it, e.g. /dev/ttyACM0, COM3
  std::string description;  // USB product description, or "n/a"
  // The USB device's serial number where the platform reports one (Linux:
  // sysfs "serial"; Windows: the USB device's instance ID, through
  // SetupAPI), else empty.
  std::string serial_number;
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
// On Windows: the ports of HARDWARE\DEVICEMAP\SERIALCOMM, described by
// their friendly name ("USB Serial Device (COM3)") or else the kernel's
// device name ("\Device\Serial0"), plus the DOS device names (COM5) that
// match a pattern of `extra` ("*" and "?", case-insensitive); sorted and
// told apart without regard to case.
std::vector<PortEntry> listPorts(const std::vector<std::string>& extra = {});

// A function that lists the ports present, as listPorts() does: what the
// flasher and the sequencer treat as present, and through which a run on
// every board follows a board that comes back under another name. Tests
// give scripted ones.
using PortListing = std::function<std::vector<PortEntry>()>;

namespace detail {
#ifdef _WIN32
// listPorts() over given system answers (tests feed their own): the
// registry's (port, kernel device name) pairs, the friendly names by port,
// the DOS device names, the patterns and the USB serial numbers by port.
std::vector<PortEntry> listPorts(const std::vector<std::pair<std::string, std::string>>& registry,
                                 const std::map<std::string, std::string>& friendly,
                                 const std::vector<std::string>& devices,
                                 const std::vector<std::string>& extra,
                                 const std::map<std::string, std::string>& serials = {});
// The serial number in a USB device's instance ID
// ("USB\\VID_F1E5&PID_0A01\\5A4C00000000000000A1" -> "5A4C...", IDs
// invented for the example), or empty
// for another kind of ID and for the made-up instance part ("6&2f1b&0&1")
// of a device that reports none.
std::string usbSerialFromInstanceId(const std::string& id);
// "*" / "?" wildcard match of a whole name, without regard to case.
bool wildcardMatch(const std::string& pattern, const std::string& name);
#else
// listPorts() over another sysfs tree and device directory (tests use a fake
// tree): the entries of <sysRoot>/class/tty that have a device link and a node
// in devDir, less the placeholder UARTs (a "type" of 0: no hardware behind
// them) and the port that serves as the kernel's console; the description is the "product" of the
// nearest USB device above, the serial number its "serial".
std::vector<PortEntry> listPorts(const std::string& sysRoot, const std::string& devDir,
                                 const std::vector<std::string>& extra);
#endif
}  // namespace detail

}  // namespace trov
