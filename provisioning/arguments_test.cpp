/*
 * Tests the option parser mostly through try_parse_arguments, which returns its outcome instead of
 * printing and exiting. A table of argument vectors covers prefixes, values, repeats, help and
 * errors. A loop over option_names checks that only the file options give the empty-file-name
 * message. One test rebuilds the table without the newer options and shows that no old
 * abbreviation changed meaning. Other tests check the help text's content, and death tests check
 * the real exit codes of parse_arguments.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include "provisioning/options.h"

namespace zalt {
namespace {

// One argument vector (without the program name) and what it must come to:
// the default option set changed by `expect`, or, without `expect`, the exit
// status with a text that the output must mention.
struct ArgumentCase {
  const char* label;
  std::vector<std::string> args;
  // Applied to a default Options to build the expected result; when it is null, the case must end
  // with `status` and with output that contains `mention`.
  std::function<void(Options&)> expect;
  int status = 0;
  std::string mention = {};
};

const int ERR = EXIT_OPTION_ERROR;

const std::vector<ArgumentCase> CASES = {
    {"nothing", {}, [](Options&) {}},
    {"unique prefix", {"--tr_baud", "57600"}, [](Options& o) { o.tr_baudrate = 57600; }},
    {"value after =", {"--tr_baudrate=57600"}, [](Options& o) { o.tr_baudrate = 57600; }},
    {"prefix of two options with =", {"--esp_b=921600"}, nullptr, ERR, "--esp_bootloader"},
    {"prefix with = unique", {"--esp_baud=921600"}, [](Options& o) { o.esp_baudrate = 921600; }},
    {"ambiguous prefix", {"--tr_write", "x"}, nullptr, ERR, "--tr_write_offset_values"},
    {"ambiguous prefix with =", {"--tr_write=x"}, nullptr, ERR, "ambiguous"},
    {"ambiguous flag prefix", {"--tr_dump"}, nullptr, ERR, "ambiguous"},
    {"exact name wins over longer names", {"--tr_reset"}, [](Options& o) { o.tr_reset = true; }},
    {"prefix of the longer name",
     {"--tr_reset_b"},
     [](Options& o) { o.tr_reset_bootloader = true; }},
    {"choice",
     {"--target", "tavik", "--tr_esp_transfer_bridge_state"},
     [](Options& o) {
       o.target = "tavik";
       o.tr_esp_transfer_bridge_state = true;
     }},
    {"choice after =", {"--target=common"}, [](Options& o) { o.target = "common"; }},
    {"word outside the choices", {"--target", "mini"}, nullptr, ERR, "'mini'"},
    {"choice is not abbreviated", {"--target", "tavik_m"}, nullptr, ERR, "'tavik_m'"},
    {"the only connection kind", {"--conn_type", "serial"}, [](Options&) {}},
    {"another connection kind", {"--conn_type=tcp"}, nullptr, ERR, "'tcp'"},
    {"fraction for an integer", {"--sys_wait_parameters", "1.5"}, nullptr, ERR, "'1.5'"},
    {"hexadecimal for an integer", {"--sys_wait_esp_boot=0x10"}, nullptr, ERR, "'0x10'"},
    {"exponent for an integer", {"--tr_baudrate", "1e3"}, nullptr, ERR, "'1e3'"},
    {"empty integer", {"--esp_baudrate="}, nullptr, ERR, "--esp_baudrate"},
    {"integer out of range", {"--esp_baudrate", "99999999999"}, nullptr, ERR, "'99999999999'"},
    {"zero and negative countdowns",
     {"--sys_wait_parameters=0", "--sys_wait_esp_boot", "-3"},
     [](Options& o) {
       o.sys_wait_parameters = 0;
       o.sys_wait_esp_boot = -3;
     }},
    {"last value wins",
     {"--tr_baudrate", "9600", "--target", "tavik", "--tr_firmware", "a.bin", "--tr_baud=57600",
      "--target=common", "--tr_firmware", "b.bin"},
     [](Options& o) {
       o.tr_baudrate = 57600;
       o.target = "common";
       o.tr_firmware = "b.bin";
     }},
    {"flag twice", {"--gui", "--gui"}, [](Options& o) { o.gui = true; }},
    {"flag given a value with =", {"--gui=1"}, nullptr, ERR, "--gui"},
    {"flag given an empty value", {"--tr_reset="}, nullptr, ERR, "--tr_reset"},
    {"flag followed by a word", {"--tr_reset", "1"}, nullptr, ERR, "'1'"},
    // Every text option names a file; an empty name (an unset shell
    // variable) is refused rather than dropping the step.
    {"empty file name",
     {"--tr_write_parameters", ""},
     nullptr,
     ERR,
     "argument --tr_write_parameters: expected a file name, given an empty one"},
    {"empty file name after =",
     {"--esp_firmware="},
     nullptr,
     ERR,
     "argument --esp_firmware: expected a file name, given an empty one"},
    {"empty file name given last",
     {"--tr_firmware", "fw.bin", "--tr_firmware", ""},
     nullptr,
     ERR,
     "--tr_firmware"},
    {"empty port",
     {"--port", ""},
     nullptr,
     ERR,
     "argument --port: expected a port name, given an empty one"},
    {"port named twice",
     {"--port", "b1", "--port", "/tmp/b2", "--port=b1"},
     nullptr,
     ERR,
     "argument --port: 'b1' is named twice"},
    {"text value beginning with a dash",
     {"--esp_firmware", "-"},
     [](Options& o) { o.esp_firmware = "-"; }},
    {"missing value at the end", {"--esp_firmware"}, nullptr, ERR, "--esp_firmware"},
    {"option where the value belongs", {"--tr_firmware", "--gui"}, nullptr, ERR, "--tr_firmware"},
    {"port twice, in order",
     {"--port", "/dev/ttyUSB1", "--port=/tmp/board-a"},
     [](Options& o) {
       o.port = {"/dev/ttyUSB1", "/tmp/board-a"};
     }},
    {"port by prefix", {"--po", "COM3"}, [](Options& o) { o.port = {"COM3"}; }},
    {"every port and a report",
     {"--all", "--rep", "r.jsonl"},
     [](Options& o) {
       o.all_ports = true;
       o.report = "r.jsonl";
     }},
    {"verify by prefix",
     {"--tr_v", "ref.properties"},
     [](Options& o) { o.tr_verify_parameters = "ref.properties"; }},
    {"verify with an empty file name",
     {"--tr_verify_parameters="},
     nullptr,
     ERR,
     "--tr_verify_parameters"},
    {"verify without its file", {"--tr_verify_parameters"}, nullptr, ERR, "--tr_verify_parameters"},
    {"--tr_c is still the not-null check",
     {"--tr_c"},
     [](Options& o) { o.tr_check_parameters_not_null = true; }},
    {"unknown option", {"--verbose"}, nullptr, ERR, "--verbose"},
    {"unknown option with =", {"--bogus=1"}, nullptr, ERR, "--bogus"},
    {"unknown short option", {"-x"}, nullptr, ERR, "-x"},
    {"stray word", {"--gui", "serial"}, nullptr, ERR, "'serial'"},
    {"double dash alone", {"--"}, nullptr, ERR, "--"},
    {"short help", {"-h"}, nullptr, 0, "--tr_firmware"},
    {"long help after options", {"--gui", "--help"}, nullptr, 0, "--tr_firmware"},
    {"help by prefix", {"--he"}, nullptr, 0, "--tr_firmware"},
    {"help given a value", {"--help=yes"}, nullptr, ERR, "--help"},
    {"everything at once",
     {"--gui",
      "--target",
      "common",
      "--conn_type",
      "serial",
      "--esp_firmware",
      "app.bin",
      "--esp_bootloader",
      "boot.bin",
      "--esp_baudrate",
      "921600",
      "--esp_parttable",
      "pt.bin",
      "--esp_erase",
      "--esp_read_mac",
      "--tr_baudrate",
      "57600",
      "--tr_dump_parameters",
      "--tr_verify_parameters",
      "r.properties",
      "--tr_write_parameters",
      "p.properties",
      "--tr_check_parameters_not_null",
      "--tr_esp_reset_bootloader",
      "--tr_reset_bootloader",
      "--tr_reset",
      "--tr_esp_transfer_bridge_state",
      "--sys_wait_parameters",
      "5",
      "--sys_wait_esp_boot",
      "9",
      "--tr_dump_offset_values",
      "--tr_write_offset_values",
      "--tr_firmware",
      "ap.bin",
      "--port",
      "p1"},
     [](Options& o) {
       // Positional aggregate initialization, so the values must follow the order in which Options
       // declares its members; reordering those members requires reordering this list.
       o = Options{true,   "common",       "serial",       "app.bin", "boot.bin",
                   921600, "pt.bin",       true,           true,      57600,
                   true,   "r.properties", "p.properties", true,      true,
                   true,   true,           true,           5,         9,
                   true,   true,           "ap.bin",       {"p1"}};
     }},
};

// Each option is tried with an empty separate argument and with an empty "=" value. For a flag,
// the separate empty argument is left over as a stray argument, and an integer or choice refuses
// an empty value as invalid, so every non-help option fails either way.
TEST(ParseArguments, EveryFileOptionRefusesAnEmptyName) {
  // Each option that names a file, in both forms; every other option that
  // takes a value refuses an empty one as a wrong value of its own kind.
  const std::vector<std::string> files = {
      "esp_firmware",        "esp_bootloader", "esp_parttable", "tr_verify_parameters",
      "tr_write_parameters", "tr_firmware",    "report"};
  for (const std::string& name : option_names()) {
    SCOPED_TRACE(name);
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"zalt", "--" + name, ""},
          std::vector<std::string>{"zalt", "--" + name + "="}}) {
      const ParseOutcome outcome = try_parse_arguments(argv);
      // The outcomes for help are not compared: "--help" followed by an empty argument returns
      // help before reaching it, while "--help=" is an error.
      if (name == "help") continue;
      EXPECT_FALSE(outcome.options);
      EXPECT_EQ(outcome.exit_status, ERR);
      // Only the listed file options should produce the file-name message; every other option must
      // fail with a message of its own kind.
      const bool file = std::find(files.begin(), files.end(), name) != files.end();
      EXPECT_EQ(outcome.err.find("--" + name + ": expected a file name, given an empty one") !=
                    std::string::npos,
                file)
          << outcome.err;
    }
  }
}

TEST(ParseArguments, TableOfArgumentVectors) {
  for (const ArgumentCase& c : CASES) {
    SCOPED_TRACE(c.label);
    // A full path as argv[0] checks that the usage line names the program by its last path
    // component alone.
    std::vector<std::string> argv{"/usr/bin/zalt"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ParseOutcome outcome = try_parse_arguments(argv);
    if (c.expect) {
      Options expected;
      c.expect(expected);
      ASSERT_TRUE(outcome.options) << outcome.err;
      // A success must match the expected options exactly and print nothing on either stream.
      EXPECT_EQ(*outcome.options, expected);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, "");
      continue;
    }
    EXPECT_FALSE(outcome.options);
    EXPECT_EQ(outcome.exit_status, c.status);
    // Help goes to standard output; errors to the error stream, after the
    // usage line.
    const std::string& text = c.status == 0 ? outcome.out : outcome.err;
    EXPECT_EQ(c.status == 0 ? outcome.err : outcome.out, "");
    EXPECT_TRUE(text.starts_with("usage: zalt ")) << text;
    EXPECT_NE(text.find(c.mention), std::string::npos) << text;
    if (c.status != 0) {
      EXPECT_NE(text.find("\nzalt: error: "), std::string::npos) << text;
      EXPECT_EQ(text.back(), '\n');
    }
  }
}

// Adding --tr_verify_parameters must leave every abbreviation that selected
// one option before it selecting that same option: every prefix of every
// other option's name, resolved among the other options alone, is compared
// with what the parser resolves now.
TEST(ParseArguments, AddedOptionsTakeNoAbbreviationAwayFromAnotherOption) {
  // Each added option, with the shortest prefix that selects it.
  const std::vector<std::pair<std::string, std::size_t>> added = {
      {"tr_verify_parameters", 4}, {"all_ports", 1}, {"report", 1}};
  std::vector<std::string> before = option_names();
  for (const auto& [name, shortest] : added) {
    // std::erase returns the number of entries removed; exactly 1 proves the name appears once in
    // the table.
    ASSERT_EQ(std::erase(before, name), 1u) << name << " is in the parser's table";
  }
  ASSERT_GT(before.size(), 20u);
  // Applies the parser's rule of exact match first, then a single prefix match, to the table
  // without the added options.
  const auto selected_before = [&](const std::string& written) -> std::optional<std::string> {
    std::vector<std::string> candidates;
    for (const std::string& name : before) {
      if (name == written) return name;
      if (name.starts_with(written)) candidates.push_back(name);
    }
    if (candidates.size() != 1) return std::nullopt;
    return candidates.front();
  };
  std::size_t checked = 0;
  for (const std::string& name : before) {
    for (std::size_t length = 1; length <= name.size(); ++length) {
      const std::string written = name.substr(0, length);
      const std::optional<std::string> old = selected_before(written);
      // Prefixes that were ambiguous or unknown before are skipped; only those that once selected
      // an option must select the same one now.
      if (!old) continue;
      EXPECT_EQ(option_selected_by(written), old) << "--" << written;
      ++checked;
    }
  }
  // Guards against the loop checking almost nothing, for instance if the name list came back
  // short.
  EXPECT_GT(checked, 100u);
  // What only an added option begins with selects it.
  for (const auto& [name, shortest] : added) {
    // Every prefix from the shortest unique one to the full name must select the added option.
    for (std::size_t length = shortest; length <= name.size(); ++length) {
      EXPECT_EQ(option_selected_by(name.substr(0, length)), name) << name.substr(0, length);
    }
  }
}

TEST(ParseArguments, HelpListsEveryOptionWithItsTextAndTheExitStatuses) {
  const ParseOutcome outcome = try_parse_arguments({"zalt", "--help"});
  const std::string& help = outcome.out;
  for (const char* expected :
       {"--gui",
        "--target {tavik_mini,tavik,common}",
        "--conn_type {serial}",
        "--esp_firmware",
        "--esp_bootloader",
        "--esp_baudrate",
        "--esp_parttable",
        "--esp_erase",
        "--esp_read_mac",
        "--tr_baudrate",
        "--tr_dump_parameters",
        "--tr_verify_parameters TR_VERIFY_PARAMETERS",
        "Compare the board's parameters with a file, writing nothing",
        "--tr_check_parameters_not_null",
        "--tr_esp_reset_bootloader",
        "--port NAME",
        "--all_ports",
        "--report FILE",
        "Run GUI wrapper",
        "Write parameters from a file",
        "Reset the autopilot into bootloader",
        "Reboot the board",
        "Write parameters responsible to transfering the AP board toUSB / UART bridge mode",
        "Timeout that should be waited before written parameters get applied, unit: seconds",
        "Timeout that should be waited before ESP32 gets ready",
        "If true, it'll write offset values in a separate file called offsets.properties",
        "If true, it will try to read offset values from a file called offsets.properties",
        "If set, it will make an attempt to flash firmware into the board.",
        "exit status",
        "  0  ",
        "  1  ",
        "  2  "}) {
    EXPECT_NE(help.find(expected), std::string::npos) << expected << "\n" << help;
  }
}

TEST(ParseArguments, PrintsAndExits) {
  // The threadsafe style runs each death test in a freshly started copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected code 2 is the option-error status; the pattern is matched against the standard
  // error of the child process.
  EXPECT_EXIT(parse_arguments({"zalt", "--target", "mini"}), ::testing::ExitedWithCode(2),
              "usage: zalt .*\nzalt: error: .*'mini'");
  EXPECT_EXIT(
      {
        std::cout.rdbuf(nullptr);  // the help text is checked above
        parse_arguments({"zalt", "-h"});
        std::exit(7);
      },
      ::testing::ExitedWithCode(0), "");
  const char* argv[] = {"zalt", "--tr_baud", "57600"};
  // The argc/argv overload parses like the vector form and returns normally on success, resolving
  // the prefix --tr_baud.
  EXPECT_EQ(parse_arguments(3, argv).tr_baudrate, 57600);
}

}  // namespace
}  // namespace zalt
