// The command-line option parser (declared in options.h).
#include <algorithm>
#include <charconv>
#include <limits>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "provisioning/options.h"
#include "provisioning/parameter_files.h"

namespace zalt {

namespace {

using Flag = bool Options::*;
using Text = std::optional<std::string> Options::*;
using Integer = int Options::*;
// The option's value must equal one of the words exactly, with no abbreviation; the word is stored
// into the named string member of Options.
struct Choice {
  std::string Options::*field;
  std::vector<std::string_view> words;
};
using List = std::vector<std::string> Options::*;
// A marker target for --help; it stores nothing and ends parsing with the help text.
struct Help {};

// The target's type decides how an argument is consumed: Help and Flag take no value, and every
// other kind takes exactly one. An empty metavar leaves the synopsis bare, and an empty help
// string gives the option a line with no description.
struct OptionDef {
  std::string_view name;  // without "--"
  std::variant<Help, Flag, Text, Integer, Choice, List> target;
  std::string_view metavar;
  std::string help;
};

const std::vector<OptionDef>& option_table() {
  // Built once on first call. Its order is the order of the help listing and of the names in an
  // ambiguity message, and two help texts are assembled at run time from OFFSETS_FILENAME.
  static const std::vector<OptionDef> table = {
      {"help", Help{}, "", "Show this help and exit"},
      {"gui", &Options::gui, "", "Run GUI wrapper"},
      {"target", Choice{&Options::target, {"tavik_mini", "tavik", "common"}}, "", ""},
      {"conn_type", Choice{&Options::conn_type, {"serial"}}, "", ""},
      {"esp_firmware", &Options::esp_firmware, "ESP_FIRMWARE", ""},
      {"esp_bootloader", &Options::esp_bootloader, "ESP_BOOTLOADER", ""},
      {"esp_baudrate", &Options::esp_baudrate, "ESP_BAUDRATE", ""},
      {"esp_parttable", &Options::esp_parttable, "ESP_PARTTABLE", ""},
      {"esp_erase", &Options::esp_erase, "", ""},
      {"esp_read_mac", &Options::esp_read_mac, "", ""},
      {"tr_baudrate", &Options::tr_baudrate, "TR_BAUDRATE", ""},
      {"tr_dump_parameters", &Options::tr_dump_parameters, "", ""},
      {"tr_verify_parameters", &Options::tr_verify_parameters, "TR_VERIFY_PARAMETERS",
       "Compare the board's parameters with a file, writing nothing; when a value differs or "
       "a name is not on the board the step is recorded as \"differs\" and the run ends "
       "with 1, but the later steps still run (with or without --all_ports)"},
      {"tr_write_parameters", &Options::tr_write_parameters, "TR_WRITE_PARAMETERS",
       "Write parameters from a file"},
      {"tr_check_parameters_not_null", &Options::tr_check_parameters_not_null, "", ""},
      {"tr_esp_reset_bootloader", &Options::tr_esp_reset_bootloader, "", ""},
      {"tr_reset_bootloader", &Options::tr_reset_bootloader, "",
       "Reset the autopilot into bootloader"},
      {"tr_reset", &Options::tr_reset, "", "Reboot the board"},
      {"tr_esp_transfer_bridge_state", &Options::tr_esp_transfer_bridge_state, "",
       "Write parameters responsible to transfering the AP board toUSB / UART bridge mode"},
      {"sys_wait_parameters", &Options::sys_wait_parameters, "SYS_WAIT_PARAMETERS",
       "Timeout that should be waited before written parameters get applied, unit: seconds"},
      {"sys_wait_esp_boot", &Options::sys_wait_esp_boot, "SYS_WAIT_ESP_BOOT",
       "Timeout that should be waited before ESP32 gets ready"},
      {"tr_dump_offset_values", &Options::tr_dump_offset_values, "",
       std::string("If true, it'll write offset values in a separate file called ") +
           OFFSETS_FILENAME},
      {"tr_write_offset_values", &Options::tr_write_offset_values, "",
       std::string("If true, it will try to read offset values from a file called ") +
           OFFSETS_FILENAME},
      {"tr_firmware", &Options::tr_firmware, "TR_FIRMWARE",
       "If set, it will make an attempt to flash firmware into the board."},
      {"port", &Options::port, "NAME",
       "Serial port to use instead of the ports the system lists; repeat for "
       "more, tried in the order given"},
      {"all_ports", &Options::all_ports, "",
       "Run the steps on every port present (or every --port), each board by its own worker, "
       "all at once; a board stops at its first failed step; each board keeps its offsets "
       "in offsets-BOARD.properties (BOARD: its USB serial number, or its port's label when "
       "it has none)"},
      {"report", &Options::report, "FILE",
       "Append one JSON line per board and run to FILE: what each step did, and the outcome"},
  };
  return table;
}

std::string program_name(const std::vector<std::string>& argv) {
  // With no usable argv[0], messages use "zalt" as the program name.
  if (argv.empty() || argv[0].empty()) return "zalt";
  const std::string& path = argv[0];
  // Only the part after the last '/' is kept, so "/usr/bin/zalt" gives "zalt".
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string usage_line(const std::string& prog) {
  return "usage: " + prog + " [-h] [--OPTION [VALUE] ...]\n";
}

// "--target {tavik_mini,tavik,common}", "--tr_baudrate TR_BAUDRATE", "--gui".
std::string synopsis(const OptionDef& option) {
  std::string text = "--" + std::string(option.name);
  if (const auto* choice = std::get_if<Choice>(&option.target)) {
    text += " {";
    for (std::size_t i = 0; i < choice->words.size(); ++i) {
      if (i > 0) text += ",";
      text += choice->words[i];
    }
    text += "}";
  } else if (!option.metavar.empty()) {
    text += " " + std::string(option.metavar);
  }
  return text;
}

std::string help_text(const std::string& prog) {
  // Descriptions start at column 34. A left part that leaves fewer than two spaces before that
  // column moves its description to the next line, indented 34 spaces; "  --gui" (7 characters) is
  // padded with 27 spaces instead.
  constexpr std::size_t column = 34;
  std::string text = usage_line(prog);
  text +=
      "\nRuns the chosen provisioning steps on the autopilot board's serial ports, "
      "in a fixed order.\n\noptions:\n";
  for (const OptionDef& option : option_table()) {
    // The help entry alone also shows its short form, which the parser accepts only as the exact
    // argument "-h".
    std::string left = "  " + (option.name == "help" ? "-h, --help" : synopsis(option));
    if (option.help.empty()) {
      text += left + "\n";
    } else if (left.size() + 2 > column) {
      text += left + "\n" + std::string(column, ' ') + option.help + "\n";
    } else {
      text += left + std::string(column - left.size(), ' ') + option.help + "\n";
    }
  }
  // The exit statuses listed here are descriptive text only; this parser itself returns only 0 for
  // help and EXIT_OPTION_ERROR for an error.
  text +=
      "\nexit status:\n"
      "  0  every device step of the run succeeded on some port (a reset: ran\n"
      "     without error on some port)\n"
      "  1  a device step failed on every port, or no port was present, or a\n"
      "     firmware upload left a board erased, or a verify found differences,\n"
      "     or a review was cancelled\n"
      "  2  an option error, or a --report FILE that cannot be appended to\n"
      "     (checked before any board is touched)\n"
      "  130, 143  stopped by SIGINT (Ctrl-C) or SIGTERM: waits and sessions end at\n"
      "     once; an erase or upload that is running finishes first (a second stop\n"
      "     abandons it, a third ends the program at once); every board still gets\n"
      "     its record\n";
  return text;
}

// A value, not an option: does not begin with "-", or is "-" alone or a
// negative number.
bool is_value(std::string_view arg) {
  // So "-", "-3", "-1.5", "-.5" and "-5." are values, while "-x", "-1e3" and anything beginning
  // "--" are not; an empty string also counts as a value.
  if (arg.empty() || arg[0] != '-' || arg.size() == 1) return true;
  std::size_t i = 1;
  bool digits = false;
  while (i < arg.size() && arg[i] >= '0' && arg[i] <= '9') ++i, digits = true;
  if (i < arg.size() && arg[i] == '.') {
    ++i;
    while (i < arg.size() && arg[i] >= '0' && arg[i] <= '9') ++i, digits = true;
  }
  return digits && i == arg.size();
}

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

// Thrown inside the parser; becomes the error line.
struct OptionError {
  std::string message;
};

// An exact name wins at once, even when it is a prefix of longer names (tr_reset against
// tr_reset_bootloader). Otherwise a prefix that matches one option selects it, and a prefix that
// matches several is an error listing them in table order. An empty name is a prefix of every
// option and so is always ambiguous. `written` is used only in messages.
const OptionDef& resolve(std::string_view name, std::string_view written) {
  const auto& table = option_table();
  std::vector<const OptionDef*> candidates;
  for (const OptionDef& option : table) {
    if (option.name == name) return option;
    if (option.name.starts_with(name)) candidates.push_back(&option);
  }
  if (candidates.size() == 1) return *candidates.front();
  if (candidates.empty()) throw OptionError{"unrecognized option " + in_quotes(written)};
  std::string names;
  for (const OptionDef* option : candidates) {
    names += (names.empty() ? "--" : ", --") + std::string(option->name);
  }
  throw OptionError{"ambiguous option " + in_quotes(written) + " could match " + names};
}

// Decimal digits with an optional sign; nothing else ("1.5", "0x10", " 7"
// and "1e3" are not whole numbers).
int to_integer(const OptionDef& option, const std::string& value) {
  std::string_view digits = value;
  const bool negative = digits.starts_with('-');
  // A single leading sign is removed before the digit check, so "+7" and "-3" pass while "--3" and
  // a lone "-" do not.
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  const bool wellFormed = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!wellFormed) {
    throw OptionError{"argument --" + std::string(option.name) + ": invalid integer value " +
                      in_quotes(value)};
  }
  long long magnitude = 0;
  // from_chars reports an overflow for more digits than long long holds. The int range is then
  // checked separately, so "99999999999" parses but is refused, while "-2147483648" is accepted as
  // the int minimum.
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const long long result = negative ? -magnitude : magnitude;
  if (ec != std::errc() || result < std::numeric_limits<int>::min() ||
      result > std::numeric_limits<int>::max()) {
    throw OptionError{"argument --" + std::string(option.name) + ": integer out of range " +
                      in_quotes(value)};
  }
  return static_cast<int>(result);
}

// Only value-taking targets reach here, since the caller handles Help and Flag itself; no branch
// exists for them. Each assignment overwrites, so when an option is repeated its last value wins.
void apply(const OptionDef& option, const std::string& value, Options& options) {
  std::visit(
      [&](const auto& target) {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, Text>) {
          // Every text option names a file: an empty name (an unset shell
          // variable) would otherwise drop the step it asks for.
          if (value.empty()) {
            throw OptionError{"argument --" + std::string(option.name) +
                              ": expected a file name, given an empty one"};
          }
          options.*target = value;
        } else if constexpr (std::is_same_v<T, Integer>) {
          options.*target = to_integer(option, value);
        } else if constexpr (std::is_same_v<T, List>) {
          // --port: a port is named once, and has a name.
          if (value.empty()) {
            throw OptionError{"argument --" + std::string(option.name) +
                              ": expected a port name, given an empty one"};
          }
          // A duplicate is an exact string match, so different spellings of the same device pass.
          // Ports are kept in the order given.
          if (std::find(begin(options.*target), end(options.*target), value) !=
              end(options.*target)) {
            throw OptionError{"argument --" + std::string(option.name) + ": " + in_quotes(value) +
                              " is named twice"};
          }
          (options.*target).push_back(value);
        } else if constexpr (std::is_same_v<T, Choice>) {
          // Matching is whole-word and case-sensitive, so "tavik_m" is refused, not expanded.
          for (std::string_view word : target.words) {
            if (word == value) {
              options.*(target.field) = value;
              return;
            }
          }
          std::string words;
          for (std::string_view word : target.words) {
            words += (words.empty() ? "" : ", ") + in_quotes(word);
          }
          throw OptionError{"argument --" + std::string(option.name) + ": invalid choice " +
                            in_quotes(value) + " (choose from " + words + ")"};
        }
      },
      option.target);
}

}  // namespace

// The names come without "--", in table order.
std::vector<std::string> option_names() {
  std::vector<std::string> names;
  for (const OptionDef& option : option_table()) names.emplace_back(option.name);
  return names;
}

// Applies the parser's own resolution to a name written without dashes, and returns nullopt where
// the parser would report an unknown or ambiguous option.
std::optional<std::string> option_selected_by(std::string_view written) {
  try {
    return std::string(resolve(written, written).name);
  } catch (const OptionError&) {
    return std::nullopt;
  }
}

ParseOutcome try_parse_arguments(const std::vector<std::string>& argv) {
  const std::string prog = program_name(argv);
  Options options;
  try {
    // Arguments are taken left to right, and -h or --help returns at once. Options before it are
    // discarded, and arguments after it are never checked, but an error earlier on the line still
    // ends parsing first.
    for (std::size_t i = 1; i < argv.size(); ++i) {
      const std::string& arg = argv[i];
      if (arg == "-h") return {std::nullopt, 0, help_text(prog), ""};
      // Any argument not introduced by "--" is an error, and so is "--" alone. Value-shaped words
      // are reported as arguments ("unrecognized argument 'serial'") and dash words as options
      // ("unrecognized option '-x'").
      if (!arg.starts_with("--") || arg == "--") {
        throw OptionError{(is_value(arg) ? "unrecognized argument " : "unrecognized option ") +
                          in_quotes(arg)};
      }
      // The split happens at the first '=', so the value may itself contain '='; the part before
      // it, dashes included, is kept for messages.
      const auto equals = arg.find('=');
      const std::string_view written = std::string_view(arg).substr(0, equals);
      const OptionDef& option = resolve(written.substr(2), written);
      const bool flag = std::holds_alternative<Help>(option.target) ||
                        std::holds_alternative<Flag>(option.target);
      if (flag) {
        // Any "=" makes a flag an error, even an empty value such as "--tr_reset=".
        if (equals != std::string::npos) {
          throw OptionError{"argument --" + std::string(option.name) + ": takes no value, given " +
                            in_quotes(arg.substr(equals + 1))};
        }
        if (std::holds_alternative<Help>(option.target))
          return {std::nullopt, 0, help_text(prog), ""};
        options.*std::get<Flag>(option.target) = true;
        continue;
      }
      std::string value;
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < argv.size() && is_value(argv[i + 1])) {
        value = argv[++i];
      } else {
        throw OptionError{"argument --" + std::string(option.name) + ": expected one value"};
      }
      apply(option, value, options);
    }
  } catch (const OptionError& error) {
    // An error produces no output on the standard stream; the error stream gets the usage line,
    // then "prog: error: " and the message, with a trailing newline.
    return {std::nullopt, EXIT_OPTION_ERROR, "",
            usage_line(prog) + prog + ": error: " + error.message + "\n"};
  }
  return {std::move(options), 0, "", ""};
}

Options parse_arguments(const std::vector<std::string>& argv) {
  ParseOutcome outcome = try_parse_arguments(argv);
  if (outcome.options) return std::move(*outcome.options);
  // Reached for help (status 0, text in out) and for errors (status EXIT_OPTION_ERROR, text in
  // err); the process exits instead of returning.
  std::cout << outcome.out << std::flush;
  std::cerr << outcome.err << std::flush;
  std::exit(outcome.exit_status);
}

Options parse_arguments(int argc, const char* const* argv) {
  // All argc entries are copied, with argv[0] included for the program name.
  return parse_arguments(std::vector<std::string>(argv, argv + argc));
}

}  // namespace zalt
