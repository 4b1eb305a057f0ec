// Parses an argument vector (try_parse_arguments): the input split at NUL
// bytes, after the program name. The outcome must be one of its three
// forms (options; help on the output stream; usage and error line on the
// error stream), and a parsed option set, written again as a plain vector
// ("--name=value" for every option), must parse to the same set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "provisioning/options.h"

namespace {

// Traps unconditionally, so the fuzzer records a crash even in builds where assert is compiled
// out.
void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Rebuilds a vector that begins with the program name. Booleans appear only when true, optional
// texts only when set, numbers always, and each port once in order, all as --name=value, so
// parsing it must give back the same Options.
std::vector<std::string> canonical(const zalt::Options& o) {
  std::vector<std::string> argv{"zalt"};
  auto flag = [&](const char* name, bool on) {
    if (on) argv.push_back(std::string("--") + name);
  };
  auto value = [&](const char* name, const std::string& v) {
    argv.push_back(std::string("--") + name + "=" + v);
  };
  auto text = [&](const char* name, const std::optional<std::string>& v) {
    if (v) value(name, *v);
  };
  flag("gui", o.gui);
  value("target", o.target);
  value("conn_type", o.conn_type);
  text("esp_firmware", o.esp_firmware);
  text("esp_bootloader", o.esp_bootloader);
  value("esp_baudrate", std::to_string(o.esp_baudrate));
  text("esp_parttable", o.esp_parttable);
  flag("esp_erase", o.esp_erase);
  flag("esp_read_mac", o.esp_read_mac);
  value("tr_baudrate", std::to_string(o.tr_baudrate));
  flag("tr_dump_parameters", o.tr_dump_parameters);
  text("tr_verify_parameters", o.tr_verify_parameters);
  text("tr_write_parameters", o.tr_write_parameters);
  flag("tr_check_parameters_not_null", o.tr_check_parameters_not_null);
  flag("tr_esp_reset_bootloader", o.tr_esp_reset_bootloader);
  flag("tr_reset_bootloader", o.tr_reset_bootloader);
  flag("tr_reset", o.tr_reset);
  flag("tr_esp_transfer_bridge_state", o.tr_esp_transfer_bridge_state);
  value("sys_wait_parameters", std::to_string(o.sys_wait_parameters));
  value("sys_wait_esp_boot", std::to_string(o.sys_wait_esp_boot));
  flag("tr_dump_offset_values", o.tr_dump_offset_values);
  flag("tr_write_offset_values", o.tr_write_offset_values);
  text("tr_firmware", o.tr_firmware);
  for (const std::string& port : o.port) value("port", port);
  flag("all_ports", o.all_ports);
  text("report", o.report);
  return argv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv{"zalt"};
  std::string current;
  // Every NUL ends an argument, and whatever follows the last NUL is one more. For example, a NUL
  // b gives zalt, a, b; a followed by NUL gives zalt, a and an empty argument; empty input gives
  // only zalt.
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) argv.push_back(std::move(current));

  const zalt::ParseOutcome outcome = zalt::try_parse_arguments(argv);
  // Parsed options must come with status 0 and nothing printed, and their canonical vector must
  // parse to equal options.
  if (outcome.options) {
    check(outcome.exit_status == 0 && outcome.out.empty() && outcome.err.empty());
    const zalt::ParseOutcome again = zalt::try_parse_arguments(canonical(*outcome.options));
    check(again.options.has_value() && *again.options == *outcome.options);
  } else if (outcome.exit_status == 0) {
    check(outcome.out.starts_with("usage: zalt ") && outcome.err.empty());
  } else {
    check(outcome.exit_status == zalt::EXIT_OPTION_ERROR && outcome.out.empty() &&
          outcome.err.starts_with("usage: zalt ") &&
          outcome.err.find("\nzalt: error: ") != std::string::npos && outcome.err.ends_with("\n"));
  }
  // Always returns 0; a broken rule shows up only as the trap.
  return 0;
}
