// The provisioning tool's command line, its parameter files and its small
// console and file-system helpers.
//
// Command line: parse_arguments() turns an argument vector (program name
// first) into the option set, the sequencer's only input. Long options may
// be abbreviated to any prefix that names one option only; a complete name
// always wins. A value follows its option as the next argument or after "=".
// An option given twice keeps its last value (--port collects every value).
// -h/--help prints the usage line and the option list and exits with 0; an
// option error prints the usage line and an error line on the error stream
// and exits with 2. try_parse_arguments() does the same without printing or
// exiting.
//
// Parameter files (".properties"): "name=value" lines, written in the order
// of the autopilot's parameter list with the shortest text that reads back
// to the same double; read back with a lenient pattern (see
// read_parameters_from_file).
//
// Thread rules: everything here runs on the caller's thread and keeps no
// shared state (base::writeFileDurably's temporary names' counter is
// atomic). The console helpers write to
// the given stream (std::cout by default); callers on several threads must
// not share one stream.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "proto/device/parameter_file.h"

namespace zalt {

// ---------------------------------------------------------------------------
// Command-line options

// The parsed command line: one field per option, named as the option
// without "--". Text options that were not given are absent (an empty text
// given is present).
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
  // this order, instead of the platform's listing. Empty: the listing.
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

// ---------------------------------------------------------------------------
// Parameter files

// (name, value) of one parameter.
using Parameter = std::pair<std::string, double>;
// Ordered (name, value) pairs; order and duplicates as read.
using ParameterSet = std::vector<Parameter>;
// The autopilot's parameter list: index -> (name, value), as the Hub holds
// it.
using ParameterList = std::map<int, Parameter>;
// Decides, given (name, value), whether a parameter goes into a file.
using ParameterFilter = std::function<bool(const std::string& name, double value)>;

inline constexpr const char* OFFSETS_FILENAME = "offsets.properties";

// The dump file name for a given moment (local time):
// "%Y-%m-%d-%H-%M-%S-%f.properties", e.g. "2023-04-05-09-07-03-000512.properties".
// A parameter dump takes its name from the moment it starts and never
// replaces a file (see ExistingFile::KEEP).
std::string dump_filename_at(std::chrono::system_clock::time_point when);

// True when the name contains "Offsets_accel" (the value is ignored).
bool parameter_check_is_offset(const std::string& name, double value);

// The value text of a parameter file: the shortest decimal text that reads
// back to the same double ("0.10000000149011612", "1e-05", "16777216.0",
// "-0.0", "nan", "inf", "-inf").
std::string parameter_value_text(double value);

// The platform's line end in the text files the tool writes (parameter and
// settings files): CR LF on Windows, LF elsewhere.
#ifdef _WIN32
inline constexpr std::string_view LINE_END = "\r\n";
#else
inline constexpr std::string_view LINE_END = "\n";
#endif

// One line of a parameter file: "name=value" (value as
// parameter_value_text) and LINE_END.
std::string parameter_line(std::string_view name, double value);

// Every (name, value) match in a parameter file's text, left to right:
// name = one or more word characters (Unicode letters and digits, "_"),
// optional whitespace, "=", optional whitespace, value = optional "-", ASCII
// digits, optional "." and digits, optional "e", optional sign and digits.
// `text` is UTF-8; none when it is not valid UTF-8.
std::optional<ParameterSet> parse_parameters(std::string_view text);

// A parameter file's text, read as parse_parameters reads it and checked
// for what the board could not take as written: every match in order, the
// line of each, errors ("line N: ...", a file with errors writes nothing)
// and warnings (trov::ParameterText).
using ParameterText = trov::ParameterText;
// None when `text` is not valid UTF-8.
std::optional<ParameterText> check_parameters(std::string_view text);

// The 32-bit float the board stores for `value` (round to nearest), or
// none when that is not finite although `value` is (too large).
std::optional<float> board_float(double value);
// True when a board value (a 32-bit float widened to a double) is exactly
// what the board stores for `requested`: equal as 32-bit floats, NaN equal
// to NaN, -0.0 equal to 0.0.
bool board_holds(double held, double requested);

// True when the reader reads "name=1" back as the one pair with this name:
// the name is valid UTF-8 made of word characters only.
bool parameter_name_readable(std::string_view name);

// What reading a parameter file came to: the pairs to write, or why there
// are none (then nothing may be written).
struct ParameterFile {
  std::optional<ParameterSet> parameters;
  std::string error;
};

// Prints the header "Retrieving parameters from file <path>", reads the file
// (a regular file of at most 16 MiB, UTF-8 text) and checks its pairs
// (check_parameters): prints every warning ("Warning: ..."), and fails,
// printing its reason, when the file cannot be read ("Could not read
// parameters from "<path>": <reason>"), when a value cannot be written as
// it stands, or when the file holds no name=value pair ("no name=value
// lines in <path>").
ParameterFile read_parameters_from_file(const std::string& path, std::ostream& out = std::cout);

// How a parameter dump treats a file already at its path: REPLACE (unless
// it is read-only) or KEEP (write "<stem>-2<ext>", "<stem>-3<ext>", ...).
using ExistingFile = base::ExistingFile;

// Writes "name=value" lines for every parameter of `parameters` (in index
// order) that passes `filter` (an empty filter passes all). The lines go to
// a new file beside `path` that is synced and then takes its place, so a
// failure part-way leaves an earlier file at `path` untouched; the new file
// is removed then. A name that a parameter file cannot hold
// (parameter_name_readable) fails the dump before anything is written; so
// does an existing, read-only file at `path` with REPLACE (a symbolic link
// at `path` is replaced by the new file). Returns the path written. Throws
// std::runtime_error (or what the filter throws) on failure.
std::string write_parameters_to_file(const ParameterList& parameters, const ParameterFilter& filter,
                                     const std::string& path,
                                     ExistingFile existing = ExistingFile::REPLACE);

// ---------------------------------------------------------------------------
// Console helpers

// The names joined with ", " ("a, b, c").
std::string join_names(const std::vector<std::string>& names);

// An empty line, the text, an empty line.
void header(std::string_view text, std::ostream& out = std::cout);

// "<prefix>: " then the seconds left, one a line, one a second, then two
// line ends. 0 seconds or fewer: the prefix, ": " and two line ends at once.
void verbose_countdown(int seconds, std::string_view prefix = "Waiting",
                       std::ostream& out = std::cout);

// ---------------------------------------------------------------------------
// Recursive file finder

// The walk stops between directories once this much time has passed.
inline constexpr double FIND_RECURSIVE_TIMEOUT_CUTOFF_SECONDS = 2.0;

// Walks `start` top-down (a directory's files before its subdirectories,
// subdirectories depth-first in listing order, links to directories not
// entered, unlistable directories skipped) and hands `found` the absolute
// path (directory resolved) of every non-directory whose name matches
// `pattern` as a shell wildcard ("*", "?", "[...]", "[!...]") or equals it.
// On Windows names match without regard to case, as the file system finds
// them, and paths are in Windows syntax ("C:\\work\\esp32.bin").
// After each directory's files, stops when more than the cut-off has passed
// since `start_time`. Never reports an error.
void _find_files_recursive_iter(
    std::string_view pattern, const std::function<void(const std::string&)>& found,
    const std::filesystem::path& start = ".",
    std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now());

// Every match under the current working directory, in the order found.
std::vector<std::string> find_files_recursive_cwd(std::string_view pattern);

}  // namespace zalt
