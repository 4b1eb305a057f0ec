/*
 * Parses the CONNECTION text into a kind (the text before the first colon) and the fields after
 * it, checks each number's range with toInteger, and builds the matching stream together with its
 * short name for messages. Any text that fits none of the forms throws Usage.
 */
#include "proto/trov/connection.h"

#include <optional>
#include <sstream>
#include <vector>

#include "proto/trov/errors.h"
#include "proto/trov/options.h"

namespace trov::cli {

namespace {

// Splits on every separator and keeps empty fields: "h::p" gives h, an empty field and p, while
// the empty text gives no fields.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  // getline drops a trailing empty field, so this adds it back; the count of fields then stays one
  // more than the count of separators ("host:" gives host and an empty field).
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

}  // namespace

Link openStream(const std::string& connection, double connectTimeout) {
  const auto colon = connection.find(':');
  if (colon == std::string::npos) throw Usage("bad connection: " + connection);
  const std::string kind = connection.substr(0, colon);
  const std::string rest = connection.substr(colon + 1);
  if (kind == "serial") {
    // The device path may itself hold no colon; a trailing :BAUD is the rate.
    std::string device = rest;
    // The rate used when no :BAUD follows. serial:/dev/ttyACM0:57600 gives the device /dev/ttyACM0
    // at 57600, and serial:COM3 gives COM3 at 115200.
    int baud = 115200;
    const auto last = rest.rfind(':');
    if (last != std::string::npos) {
      device = rest.substr(0, last);
      baud = static_cast<int>(toInteger(rest.substr(last + 1), "baud rate", 1, 100000000));
    }
    // serial: and serial::9600 leave no device name and are refused here.
    if (device.empty()) throw Usage("bad connection: " + connection);
    return {std::make_shared<SerialStream>(device, baud), device};
  }
  const auto parts = split(rest, ':');
  // Two fields are HOST:PORT, and four add the modem's address and port, which stay unset
  // otherwise. The name kept for messages is HOST:PORT only.
  if (kind == "tcp" && (parts.size() == 2 || parts.size() == 4)) {
    const int port = static_cast<int>(toInteger(parts[1], "port", 1, 65535));
    std::optional<int> modemAddress, modemPort;
    if (parts.size() == 4) {
      modemAddress = static_cast<int>(toInteger(parts[2], "modem address", 0, 2147483647));
      modemPort = static_cast<int>(toInteger(parts[3], "modem port", 0, 65535));
    }
    return {
        std::make_shared<NetworkStream>(parts[0], port, modemAddress, modemPort, connectTimeout),
        parts[0] + ":" + parts[1]};
  }
  if (kind == "udp" && parts.size() == 2) {
    return {std::make_shared<DatagramStream>(
                parts[0], static_cast<int>(toInteger(parts[1], "port", 1, 65535))),
            parts[0] + ":" + parts[1]};
  }
  throw Usage("bad connection: " + connection);
}

}  // namespace trov::cli
