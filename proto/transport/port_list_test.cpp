// Port listing over a fake sysfs tree and over glob patterns.
#include "proto/transport/port_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "proto/testing/pty_pair.h"

namespace trov {
namespace {

namespace fs = std::filesystem;

// A scratch directory in memory where the system has /dev/shm (the many
// small files of a fake sysfs are slow to create and remove on some disks).
class MemoryScratchDir : public base::testing::ScratchDir {
 public:
  MemoryScratchDir() : ScratchDir(memoryFolder()) {}

 private:
  static fs::path memoryFolder() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  }
};

void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A sysfs tree the way the kernel lays it out: the class entry is a link
// into /devices, and its "device" link points at the port's parent device.
class FakeSysfs {
 public:
  FakeSysfs() {
    sys = tmp.path() / "sys";
    dev = tmp.path() / "dev";
    fs::create_directories(sys / "class" / "tty");
    fs::create_directories(dev);
  }

  // A tty whose device is `deviceDir` (relative to sys/devices).
  void addTty(const std::string& name, const std::string& deviceDir, bool withNode = true) {
    fs::path port = sys / "devices" / deviceDir;
    fs::path classEntry = port / "tty" / name;
    fs::create_directories(classEntry);
    fs::create_directory_symlink(fs::relative(port, classEntry), classEntry / "device");
    fs::create_directory_symlink(fs::relative(classEntry, sys / "class" / "tty"),
                                 sys / "class" / "tty" / name);
    if (withNode) writeFile(dev / name, "");
  }
  // A tty with no device link (virtual terminals, ptmx).
  void addVirtual(const std::string& name) {
    fs::create_directories(sys / "devices" / "virtual" / "tty" / name);
    fs::create_directory_symlink(
        fs::relative(sys / "devices" / "virtual" / "tty" / name, sys / "class" / "tty"),
        sys / "class" / "tty" / name);
    writeFile(dev / name, "");
  }
  // A USB device directory (with idVendor and, when given, product and
  // serial number). The vendor ID and the adapter's product name are
  // invented for these examples and name no maker's device.
  void addUsbDevice(const std::string& dir, const std::string& product,
                    const std::string& serial = "") {
    writeFile(sys / "devices" / dir / "idVendor", "f1e5\n");
    if (!product.empty()) writeFile(sys / "devices" / dir / "product", product + "\n");
    if (!serial.empty()) writeFile(sys / "devices" / dir / "serial", serial + "\n");
  }
  void setAttribute(const std::string& name, const std::string& attribute,
                    const std::string& value) {
    writeFile(sys / "class" / "tty" / name / attribute, value + "\n");
  }

  std::vector<PortEntry> list(const std::vector<std::string>& extra = {}) const {
    return detail::listPorts(sys.string(), dev.string(), extra);
  }
  std::vector<std::string> texts(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> out;
    for (const auto& p : list(extra)) out.push_back(p.text());
    return out;
  }

  MemoryScratchDir tmp;
  fs::path sys, dev;
};

TEST(PortList, SysfsPortsWithTheirUsbDescriptionsSortedByName) {
  FakeSysfs f;
  const std::string usbRoot = "pci0000:00/0000:00:14.0/usb1";
  f.addUsbDevice(usbRoot, "xHCI Host Controller");  // the root hub
  // USB-serial adapter: the tty's device is the port under the interface.
  f.addUsbDevice(usbRoot + "/1-2", "Bench USB to UART Bridge");
  f.addTty("ttyUSB0", usbRoot + "/1-2/1-2:1.0/ttyUSB0");
  // ACM device: the tty's device is the interface.
  f.addUsbDevice(usbRoot + "/1-1", "Zalt Autopilot", "0042AB");
  f.addTty("ttyACM0", usbRoot + "/1-1/1-1:1.0");
  // A USB device without a product string.
  f.addUsbDevice(usbRoot + "/1-3", "");
  f.addTty("ttyACM1", usbRoot + "/1-3/1-3:1.0");
  // A real on-board UART, a placeholder slot without hardware, and a real
  // UART that is the system console.
  f.addTty("ttyS0", "pnp0/00:04/00:04:0/00:04:0.0");
  f.setAttribute("ttyS0", "type", "4");
  f.setAttribute("ttyS0", "console", "N");
  f.addTty("ttyS1", "platform/serial8250/serial8250:0/serial8250:0.1");
  f.setAttribute("ttyS1", "type", "0");
  f.addTty("ttyS2", "pnp0/00:05/00:05:0/00:05:0.0");
  f.setAttribute("ttyS2", "type", "4");
  f.setAttribute("ttyS2", "console", "Y");
  // Not serial ports, or no device node.
  f.addVirtual("tty0");
  f.addVirtual("ptmx");
  f.addTty("ttyUSB1", usbRoot + "/1-4/1-4:1.0/ttyUSB1", /*withNode=*/false);

  const std::string dev = f.dev.string();
  EXPECT_EQ(f.texts(), (std::vector<std::string>{
                           dev + "/ttyACM0 - Zalt Autopilot",
                           dev + "/ttyACM1 - n/a",
                           dev + "/ttyS0 - n/a",
                           dev + "/ttyUSB0 - Bench USB to UART Bridge",
                       }));
  // The serial number of the USB device above the tty, where it has one.
  std::vector<std::string> serials;
  for (const auto& p : f.list()) serials.push_back(p.serial_number);
  EXPECT_EQ(serials, (std::vector<std::string>{"0042AB", "", "", ""}));
}

// Adapters unplugged while the list is made: the ttys (and here the whole
// class directory) vanish under the scan and come back. The scan never
// throws, and what it lists is real.
TEST(PortList, TtysVanishingMidScanAreSkipped) {
  FakeSysfs f;
  constexpr int PORTS = 150;
  for (int i = 0; i < PORTS; ++i) {
    const std::string usb = "usb1/1-" + std::to_string(i);
    f.addUsbDevice(usb, "Adapter " + std::to_string(i));
    f.addTty("ttyACM" + std::to_string(i), usb + "/1-" + std::to_string(i) + ":1.0");
  }
  const fs::path classDir = f.sys / "class" / "tty";
  std::vector<std::pair<fs::path, fs::path>> links;
  for (const auto& entry : fs::directory_iterator(classDir)) {
    links.emplace_back(entry.path().filename(), fs::read_symlink(entry.path()));
  }
  std::atomic<bool> done{false};
  std::thread unplugging([&] {
    while (!done) {
      std::error_code ec;
      fs::remove_all(classDir, ec);
      fs::create_directories(classDir, ec);
      for (const auto& [name, target] : links)
        fs::create_directory_symlink(target, classDir / name, ec);
    }
  });
  int scans = 0;
  for (; scans < 100; ++scans) {
    try {
      for (const auto& port : f.list()) {
        EXPECT_EQ(port.text().find(f.dev.string() + "/ttyACM"), 0u) << port.text();
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "scan " << scans << " threw: " << e.what();
      break;
    }
  }
  done = true;
  unplugging.join();
  EXPECT_EQ(f.list().size(), static_cast<std::size_t>(PORTS));
}

TEST(PortList, MissingSysfsGivesOnlyThePatternPorts) {
  MemoryScratchDir tmp;
  writeFile(tmp.path() / "board", "");
  auto ports = detail::listPorts((tmp.path() / "no-sys").string(), (tmp.path() / "no-dev").string(),
                                 {(tmp.path() / "board").string()});
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].device, (tmp.path() / "board").string());
  EXPECT_EQ(ports[0].description, "n/a");
}

TEST(PortList, PatternsAddExistingPathsOnceInNameOrder) {
  FakeSysfs f;
  f.addUsbDevice("usb1/1-1", "Zalt Autopilot");
  f.addTty("ttyACM0", "usb1/1-1/1-1:1.0");
  testing::PtyPair pty;
  const fs::path boards = f.tmp.path() / "boards";
  fs::create_directories(boards);
  fs::create_symlink(pty.slavePath, boards / "zalt-board-2");  // a live link
  writeFile(boards / "zalt-board-10", "");
  fs::create_symlink(boards / "gone", boards / "zalt-board-3");  // dangling
  writeFile(boards / "other", "");

  const std::string b = boards.string(), dev = f.dev.string();
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    std::vector<std::string> expected;
  } cases[] = {
      {"wildcard",
       {b + "/zalt-board-*"},
       {b + "/zalt-board-10 - n/a", b + "/zalt-board-2 - n/a", dev + "/ttyACM0 - Zalt Autopilot"}},
      {"plain paths, one missing",
       {b + "/other", b + "/missing"},
       {b + "/other - n/a", dev + "/ttyACM0 - Zalt Autopilot"}},
      {"overlapping patterns",
       {b + "/zalt-board-2", b + "/zalt-*-2"},
       {b + "/zalt-board-2 - n/a", dev + "/ttyACM0 - Zalt Autopilot"}},
      {"a sysfs port named again keeps its description",
       {dev + "/tty*"},
       {dev + "/ttyACM0 - Zalt Autopilot"}},
      {"nothing matches", {b + "/none-*"}, {dev + "/ttyACM0 - Zalt Autopilot"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.texts(c.extra), c.expected) << c.what;
  }
}

TEST(PortList, RealSystemListingIsSortedAndHasTheExtraPorts) {
  testing::PtyPair pty;
  MemoryScratchDir tmp;
  fs::create_symlink(pty.slavePath, tmp.path() / "zalt-board-1");
  auto ports = listPorts({(tmp.path() / "zalt-board-*").string()});
  EXPECT_TRUE(
      std::is_sorted(ports.begin(), ports.end(),
                     [](const PortEntry& a, const PortEntry& b) { return a.device < b.device; }));
  const std::string board = (tmp.path() / "zalt-board-1").string();
  EXPECT_EQ(std::count_if(ports.begin(), ports.end(),
                          [&](const PortEntry& p) { return p.text() == board + " - n/a"; }),
            1);
}

}  // namespace
}  // namespace trov
