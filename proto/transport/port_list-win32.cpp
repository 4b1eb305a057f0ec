// Serial ports on Windows: the serial-port map in the registry
// (HARDWARE\DEVICEMAP\SERIALCOMM, every port a driver has declared, Wine's
// included), described by the device manager's friendly name where SetupAPI
// knows the port, else by the kernel's device name; plus the ports named
// in `extra` (COM names, or wildcard patterns matched against the DOS
// device names that QueryDosDevice lists, without regard to case).
#include "proto/transport/port_list.h"

#include <windows.h>
#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

namespace trov {

std::string PortEntry::text() const { return device + " - " + description; }

namespace {

// (port name, kernel device name) of each value under SERIALCOMM.
std::vector<std::pair<std::string, std::string>> registryPorts() {
  std::vector<std::pair<std::string, std::string>> out;
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return out;
  }
  for (DWORD i = 0;; ++i) {
    char name[256];
    BYTE data[256];
    DWORD nameSize = sizeof name;
    DWORD dataSize = sizeof data - 1;
    DWORD type = 0;
    const LONG r = ::RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize);
    if (r == ERROR_MORE_DATA) continue;  // not a port name
    if (r != ERROR_SUCCESS) break;
    if (type != REG_SZ) continue;
    data[dataSize] = 0;
    std::string port(reinterpret_cast<char*>(data));
    while (!port.empty() && port.back() == '\0') port.pop_back();
    if (!port.empty()) out.emplace_back(port, std::string(name, nameSize));
  }
  ::RegCloseKey(key);
  return out;
}

// The device instance ID of a device node ("USB\VID_F1E5&PID_0A01\5A4C...";
// IDs invented for the example).
std::string instanceId(DEVINST node) {
  char id[MAX_DEVICE_ID_LEN + 1] = {};
  if (::CM_Get_Device_IDA(node, id, sizeof id - 1, 0) != CR_SUCCESS) return {};
  return id;
}

// The USB serial number of a port's device: from its own instance ID, or,
// for one interface of a composite device ("...&MI_00"), from its parent's.
std::string usbSerialNumber(DEVINST node) {
  std::string id = instanceId(node);
  DEVINST parent = 0;
  if (id.find("&MI_") != std::string::npos && ::CM_Get_Parent(&parent, node, 0) == CR_SUCCESS) {
    id = instanceId(parent);
  }
  return detail::usbSerialFromInstanceId(id);
}

// Port name -> friendly name ("USB Serial Device (COM3)") of the ports the
// device manager knows, and port name -> USB serial number where the device
// has one. Wine's ports are not among them.
std::map<std::string, std::string> friendlyNames(std::map<std::string, std::string>& serials) {
  std::map<std::string, std::string> out;
  HDEVINFO set = ::SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return out;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    char port[256] = {};
    DWORD size = sizeof port - 1;
    DWORD type = 0;
    const bool named = ::RegQueryValueExA(key, "PortName", nullptr, &type,
                                          reinterpret_cast<BYTE*>(port), &size) == ERROR_SUCCESS &&
                       type == REG_SZ;
    ::RegCloseKey(key);
    if (!named) continue;
    if (std::string serial = usbSerialNumber(device.DevInst); !serial.empty()) {
      serials[port] = serial;
    }
    char friendly[512] = {};
    if (::SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_FRIENDLYNAME, nullptr,
                                            reinterpret_cast<BYTE*>(friendly), sizeof friendly - 1,
                                            nullptr) &&
        friendly[0] != 0) {
      out[port] = friendly;
    }
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return out;
}

// Every DOS device name (COM1, LPT1, NUL, ...), as QueryDosDevice lists them.
std::vector<std::string> dosDevices() {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const DWORD n = ::QueryDosDeviceA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n != 0) {
      std::vector<std::string> out;
      for (const char* p = buffer.data(); p < buffer.data() + n && *p; p += std::strlen(p) + 1) {
        out.emplace_back(p);
      }
      return out;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= (1u << 24)) return {};
    buffer.resize(buffer.size() * 4);
  }
}

}  // namespace

namespace detail {

std::string usbSerialFromInstanceId(const std::string& id) {
  // "USB\VID_xxxx&PID_xxxx\<serial>": the third part. Windows makes up an
  // instance part with "&" in it for a device that reports no number.
  const std::string prefix = "USB\\";
  if (id.size() <= prefix.size() ||
      !std::equal(prefix.begin(), prefix.end(), id.begin(), [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) ==
               std::toupper(static_cast<unsigned char>(b));
      })) {
    return {};
  }
  const std::size_t slash = id.find('\\', prefix.size());
  if (slash == std::string::npos || slash + 1 >= id.size()) return {};
  std::string serial = id.substr(slash + 1);
  if (serial.find('&') != std::string::npos || serial.find('\\') != std::string::npos) return {};
  return serial;
}

bool wildcardMatch(const std::string& pattern, const std::string& name) {
  // Iterative "*" / "?" matching with one back-track point, case folded.
  const auto fold = [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  };
  std::size_t p = 0, n = 0, star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<PortEntry> listPorts(const std::vector<std::pair<std::string, std::string>>& registry,
                                 const std::map<std::string, std::string>& friendly,
                                 const std::vector<std::string>& devices,
                                 const std::vector<std::string>& extra,
                                 const std::map<std::string, std::string>& serials) {
  std::vector<PortEntry> ports;
  for (const auto& [port, kernelName] : registry) {
    const auto f = friendly.find(port);
    const auto s = serials.find(port);
    ports.push_back({port, f != friendly.end() ? f->second : kernelName,
                     s != serials.end() ? s->second : std::string()});
  }
  for (const auto& pattern : extra) {
    for (const auto& device : devices) {
      if (wildcardMatch(pattern, device)) ports.push_back({device, "n/a"});
    }
  }
  // Stable: for a port named twice the registry's entry comes first and is
  // the one kept. Device names compare without regard to case.
  const auto key = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::stable_sort(ports.begin(), ports.end(), [&](const PortEntry& a, const PortEntry& b) {
    return key(a.device) < key(b.device);
  });
  ports.erase(std::unique(ports.begin(), ports.end(),
                          [&](const PortEntry& a, const PortEntry& b) {
                            return key(a.device) == key(b.device);
                          }),
              ports.end());
  return ports;
}

}  // namespace detail

std::vector<PortEntry> listPorts(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> serials;
  const std::map<std::string, std::string> friendly = friendlyNames(serials);
  return detail::listPorts(registryPorts(), friendly,
                           extra.empty() ? std::vector<std::string>{} : dosDevices(), extra,
                           serials);
}

}  // namespace trov
