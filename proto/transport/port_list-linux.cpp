// Serial ports on Linux: the tty class in sysfs plus glob patterns.
#include "proto/transport/port_list.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>

namespace trov {

namespace fs = std::filesystem;

std::string PortEntry::text() const { return device + " - " + description; }

namespace {

// The first line of a small sysfs attribute file, without trailing blanks;
// empty when it cannot be read.
std::string readAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
    line.pop_back();
  }
  return line;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;  // follows symbolic links
}

// The entry of `name`, described by the nearest USB device (a directory
// with idVendor) at or above `device`, not leaving `top`: its product text
// ("n/a" when there is none) and serial number.
PortEntry usbEntry(std::string name, fs::path device, const fs::path& top) {
  std::error_code ec;
  for (; !device.empty() && device != top && device != device.parent_path();
       device = device.parent_path()) {
    if (fs::exists(device / "idVendor", ec)) {
      std::string product = readAttribute(device / "product");
      return {std::move(name), product.empty() ? "n/a" : product, readAttribute(device / "serial")};
    }
  }
  return {std::move(name), "n/a"};
}

// A tty may vanish while the directory is read (an adapter unplugged
// mid-scan): its entry is skipped, and a directory that cannot be read on
// ends the scan with what was found so far. Nothing here throws.
void addSysfsPorts(const std::string& sysRoot, const std::string& devDir,
                   std::vector<PortEntry>& out) {
  std::error_code ec;
  const fs::path classDir = fs::path(sysRoot) / "class" / "tty";
  const fs::path top = fs::weakly_canonical(fs::path(sysRoot), ec);
  std::error_code scan;
  for (fs::directory_iterator it(classDir, scan), end; !scan && it != end; it.increment(scan)) {
    const fs::path entry = it->path();
    const fs::path link = entry / "device";
    if (!fs::exists(link, ec)) continue;  // virtual terminals, ptmx, console
    // A UART slot the driver registered without hardware behind it.
    if (fs::exists(entry / "type", ec) && readAttribute(entry / "type") == "0") {
      continue;
    }
    // The kernel's console: frames written there would land in the system
    // log and the console's output in our parser.
    if (readAttribute(entry / "console") == "Y") continue;
    const std::string name = entry.filename().string();
    const std::string device = devDir + "/" + name;
    if (!exists(device)) continue;
    fs::path real = fs::canonical(link, ec);
    out.push_back(ec ? PortEntry{device, "n/a"} : usbEntry(device, real, top));
  }
}

void addPatternPorts(const std::vector<std::string>& patterns, std::vector<PortEntry>& out) {
  for (const auto& pattern : patterns) {
    glob_t found{};
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
      for (std::size_t i = 0; i < found.gl_pathc; ++i) {
        std::string path = found.gl_pathv[i];
        if (exists(path)) out.push_back({path, "n/a"});  // no dangling links
      }
    }
    ::globfree(&found);
  }
}

}  // namespace

namespace detail {

std::vector<PortEntry> listPorts(const std::string& sysRoot, const std::string& devDir,
                                 const std::vector<std::string>& extra) {
  std::vector<PortEntry> ports;
  addSysfsPorts(sysRoot, devDir, ports);
  addPatternPorts(extra, ports);
  // Stable: for a device named twice the sysfs entry (with its USB
  // description) comes first and is the one kept.
  std::stable_sort(ports.begin(), ports.end(),
                   [](const PortEntry& a, const PortEntry& b) { return a.device < b.device; });
  ports.erase(
      std::unique(ports.begin(), ports.end(),
                  [](const PortEntry& a, const PortEntry& b) { return a.device == b.device; }),
      ports.end());
  return ports;
}

}  // namespace detail

std::vector<PortEntry> listPorts(const std::vector<std::string>& extra) {
  return detail::listPorts("/sys", "/dev", extra);
}

}  // namespace trov
