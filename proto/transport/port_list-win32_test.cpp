// The Windows port listing over given system answers: the registry's
// serial-port map, the device manager's friendly names, the DOS device
// names and the caller's patterns.
#include "proto/transport/port_list.h"

#include <gtest/gtest.h>

namespace trov {
namespace {

TEST(PortListWindows, WildcardsMatchWholeNamesWithoutRegardToCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"COM5", "COM5", true}, {"com5", "COM5", true},   {"COM5", "COM50", false},
      {"COM?", "COM5", true}, {"COM?", "COM10", false}, {"COM*", "COM10", true},
      {"*", "LPT1", true},    {"C*M*5", "COM5", true},  {"*5", "COM15", true},
      {"*5", "COM51", false}, {"", "COM5", false},      {"COM5*", "COM5", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::wildcardMatch(c.pattern, c.name), c.matches)
        << c.pattern << " against " << c.name;
  }
}

TEST(PortListWindows, RegistryPortsDescribedByFriendlyOrKernelName) {
  const auto ports =
      detail::listPorts({{"COM3", "\\Device\\USBSER000"}, {"COM1", "\\Device\\Serial0"}},
                        {{"COM3", "USB Serial Device (COM3)"}}, {"COM1", "COM3", "LPT1"}, {});
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].device, "COM1");
  EXPECT_EQ(ports[0].text(), "COM1 - \\Device\\Serial0");
  EXPECT_EQ(ports[1].device, "COM3");
  EXPECT_EQ(ports[1].text(), "COM3 - USB Serial Device (COM3)");
}

TEST(PortListWindows, UsbSerialNumberFromTheInstanceId) {
  struct Case {
    const char* id;
    const char* serial;
  };
  // The vendor and product IDs, serial numbers and the bus driver's name
  // ("ZXBUS") are invented for these examples and name no maker's device.
  for (const Case& c :
       std::vector<Case>{{"USB\\VID_F1E5&PID_0A01\\5A4C00000000000000A1", "5A4C00000000000000A1"},
                         {"usb\\vid_f1e6&pid_0b02\\0042AB", "0042AB"},
                         // Made up by Windows for a device without a number.
                         {"USB\\VID_F1E7&PID_0C03\\6&2F1B3C&0&1", ""},
                         {"ZXBUS\\VID_F1E8+PID_0D04+ZX00017A\\0000", ""},
                         {"ACPI\\PNP0501\\1", ""},
                         {"USB\\VID_F1E5&PID_0A01", ""},
                         {"", ""}}) {
    EXPECT_EQ(detail::usbSerialFromInstanceId(c.id), c.serial) << c.id;
  }
  const auto ports =
      detail::listPorts({{"COM3", "\\Device\\USBSER000"}}, {}, {}, {}, {{"COM3", "0042AB"}});
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].serial_number, "0042AB");
}

TEST(PortListWindows, PatternsAddDosDevicesOnceEach) {
  // COM3 is in the registry and matches the pattern: the registry's entry
  // (with its description) is kept. A name differing only in case is the
  // same port.
  const auto ports =
      detail::listPorts({{"COM3", "\\Device\\USBSER000"}}, {},
                        {"COM3", "com7", "COM12", "NUL", "LPT1"}, {"COM*", "com7", "AUX"});
  std::vector<std::string> texts;
  for (const auto& p : ports) texts.push_back(p.text());
  EXPECT_EQ(texts,
            (std::vector<std::string>{"COM12 - n/a", "COM3 - \\Device\\USBSER000", "com7 - n/a"}));
}

TEST(PortListWindows, TheSystemListingNamesOnlyPortsThatExist) {
  // Whatever this machine has: every entry has a name and a description,
  // and a pattern that names no device adds nothing.
  const auto plain = listPorts();
  for (const auto& p : plain) {
    EXPECT_FALSE(p.device.empty());
    EXPECT_FALSE(p.description.empty());
  }
  EXPECT_EQ(listPorts({"NO-SUCH-PORT-*"}).size(), plain.size());
}

}  // namespace
}  // namespace trov
