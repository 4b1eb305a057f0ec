/*
 * Formats each line of command output as a string, mostly with base::format, so that every command
 * prints the same shapes. Only printComparison writes to standard output itself, and it turns a
 * comparison into diff's exit status.
 */
#include "proto/trov/output.h"

#include <iostream>

#include "base/strings.h"

namespace trov::cli {

std::string typeName(const std::optional<int>& type) {
  // An absent type and a code that isValidType rejects both show as "-", so typeToString is only
  // ever asked about valid codes.
  return type && Protocol::isValidType(*type) ? std::string(Protocol::typeToString(*type)) : "-";
}

std::string valueText(const std::optional<Value>& value) { return value ? toString(*value) : "-"; }

std::string valueLine(const std::string& name, const std::string& value) {
  return base::format("%s = %s\n", name.c_str(), value.c_str());
}

std::string parameterLine(const std::string& name, double value) {
  return valueLine(name, base::shortestFloat(value));
}

std::string numberedParameterLine(int number, const std::string& name, double value) {
  // %3d pads the number to three columns: 7 prints as "  7 NAME = VALUE".
  return base::format("%3d %s = %s\n", number, name.c_str(), base::shortestFloat(value).c_str());
}

std::string protocolLine(const Hub::Version& v, int model) {
  // The version's three entries print as the protocol's two numbers and the firmware. The model is
  // shown both as its UavType text and as its number.
  return base::format("Protocol %d.%d, firmware %d, model %s (%d)\n", v[0], v[1], v[2],
                      std::string(UavType(model).text()).c_str(), model);
}

std::string componentLine(const Component& c) {
  // The hash prints as eight upper-case hex digits, zero-padded: 0x1A2B prints as 00001A2B.
  return base::format(
      "Component %d \"%s\": type %d, fields %u, files %zu, software %u.%u.%u, "
      "hardware %u.%u, hash %08X\n",
      c.address, c.name.c_str(), c.type, c.count, c.files.size(), c.swVersion[0], c.swVersion[1],
      c.swVersion[2], c.hwVersion[0], c.hwVersion[1], c.hash);
}

std::string fileLine(const File& f, std::uint32_t size, std::uint32_t checksum) {
  return base::format("File %d: flags %s, size %u, checksum %08X\n", f.index,
                      File::flagsToString(f.status).c_str(), size, checksum);
}

std::string fileLine(const File& f, const std::string& failure) {
  return base::format("File %d: flags %s, %s\n", f.index, File::flagsToString(f.status).c_str(),
                      failure.c_str());
}

std::string commandLine(int code, const Result& result) {
  // A code missing from the catalogue still prints, with an empty name in the quotes.
  const auto name = Protocol::SYSTEM_COMMANDS.find(code);
  return base::format(
      "Command %d \"%s\": %s\n", code,
      name == Protocol::SYSTEM_COMMANDS.end() ? "" : std::string(name->second).c_str(),
      std::string(result.name()).c_str());
}

std::string statsText(const MessageCounters& counters,
                      const std::map<std::uint8_t, std::uint64_t>& perMessage,
                      const std::vector<ByteRate>& rates, double latency) {
  std::string text = base::format("Frames received %llu, sent %llu, bad %llu\n",
                                  static_cast<unsigned long long>(counters.received),
                                  static_cast<unsigned long long>(counters.sent),
                                  static_cast<unsigned long long>(counters.errors));
  for (const auto& [id, n] : perMessage) {
    // Ids with a count of zero are left out. An id that nameOf does not know prints as its number.
    if (n == 0) continue;
    const auto name = Message::nameOf(id);
    text += base::format("  %-32s %llu\n",
                         name ? std::string(*name).c_str() : std::to_string(id).c_str(),
                         static_cast<unsigned long long>(n));
  }
  // Only the first entry of rates is shown, and there is no rate line when none is known.
  if (!rates.empty()) {
    text += base::format("Bytes per second: received %llu, sent %llu\n",
                         static_cast<unsigned long long>(rates.front().rx),
                         static_cast<unsigned long long>(rates.front().tx));
  }
  // latency is in seconds: 0.0125 prints as "Latency 12.500 ms".
  return text + base::format("Latency %.3f ms\n", latency * 1000.0);
}

int printComparison(const ParameterComparison& comparison) {
  for (const ParameterDifference& difference : comparison.differ) {
    std::cout << differenceLine(difference) << "\n";
  }
  for (const std::string& name : comparison.missing) std::cout << name << ": not on the board\n";
  // The flush puts every row and the summary on standard output before the exit status is
  // returned.
  std::cout << comparison.summary() << "\n" << std::flush;
  return comparison.agrees() ? 0 : 1;
}

}  // namespace trov::cli
