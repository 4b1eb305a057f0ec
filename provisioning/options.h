// The provisioning tool's command line: the option set, the sequencer's
// only input, and its parser (arguments.cpp).
//
// parse_arguments() turns an argument vector (program name first) into the
// option set. Long options may be abbreviated to any prefix that names one
// option only; a complete name always wins. A value follows its option as
// the next argument or after "=". An option given twice keeps its last
// value (--port collects every value, each once). Every text option names a
// file: an empty value is an option error, as are an empty --port and a
// port named twice. -h/--help prints the usage line and
// the option list and exits with 0; an option error prints the usage line
// and an error line on the error stream and exits with 2.
// try_parse_arguments() does the same without printing or exiting.
//
// Thread rules: the parser runs on the caller's thread and keeps no shared
// state; parse_arguments() prints to std::cout or std::cerr and may end the
// process, so only a program's main thread calls it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zalt {

// The parsed command line: one field per option, named as the option
// without "--". Text options that were not given are absent; one given is
// never empty.
struct Options {
  bool gui = false;
  std::string target = "tavik_mini";  // tavik_mini, tavik or common
  std::string conn_type = "serial";   // serial
  std::optional<std::string> esp_firmware;
  std::optional<std::string> esp_bootloader;
  int esp_baudrate = 115200;
  std::optional<std::string> esp_parttable;
  bool esp_erase = false;
  bool esp_read_mac = false;
  int tr_baudrate = 115200;
  bool tr_dump_parameters = false;
  // --tr_verify_parameters FILE: compare the board with the file, writing
  // nothing.
  std::optional<std::string> tr_verify_parameters;
  std::optional<std::string> tr_write_parameters;
  bool tr_check_parameters_not_null = false;
  bool tr_esp_reset_bootloader = false;
  bool tr_reset_bootloader = false;
  bool tr_reset = false;
  bool tr_esp_transfer_bridge_state = false;
  int sys_wait_parameters = 2;
  int sys_wait_esp_boot = 8;
  bool tr_dump_offset_values = false;
  bool tr_write_offset_values = false;
  std::optional<std::string> tr_firmware;
  // --port NAME, repeatable: the serial ports a run treats as present, in
  // this order, instead of the platform's listing (each named once, none
  // empty). Empty: the listing.
  std::vector<std::string> port;
  // --all_ports: every port's board at once, each by its own sequencer.
  bool all_ports = false;
  // --report FILE: append one JSON line per board and run.
  std::optional<std::string> report;

  bool operator==(const Options&) const = default;
};

// Exit status of an option error.
inline constexpr int EXIT_OPTION_ERROR = 2;

// What parsing an argument vector came to: the option set, or the exit
// status with the text to print (help on standard output for status 0;
// usage line plus error line on the error stream for status 2).
struct ParseOutcome {
  std::optional<Options> options;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Every long option's name (without "--"), in the order of the help.
std::vector<std::string> option_names();
// The option that `written` (a long option's name without "--", possibly
// abbreviated) selects: its full name, or none when it names no option or
// more than one.
std::optional<std::string> option_selected_by(std::string_view written);

// Parses without printing or exiting.
ParseOutcome try_parse_arguments(const std::vector<std::string>& argv);

// Parses; on -h/--help prints the help and exits with 0, on an option error
// prints usage and error on std::cerr and exits with 2.
Options parse_arguments(const std::vector<std::string>& argv);
Options parse_arguments(int argc, const char* const* argv);

}  // namespace zalt
