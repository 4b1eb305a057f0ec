#include "proto/trov/options.h"

#include <cstdlib>
#include <iostream>
#include <system_error>

#include "base/strings.h"
#include "base/version.h"
#include "proto/proto.h"
#include "proto/trov/commands.h"
#include "proto/trov/errors.h"
#include "proto/trov/local_files.h"

namespace trov::cli {

namespace {

constexpr const char* USAGE_HEAD =
    "usage: trov [options] CONNECTION COMMAND [ARGUMENTS]\n"
    "       trov diff FILE_A FILE_B\n"
    "\n"
    "CONNECTION:\n"
    "  serial:DEV[:BAUD]                          serial port (115200 baud by default)\n"
    "  tcp:HOST:PORT[:MODEM_ADDR:MODEM_PORT]      TCP, optionally routed through a modem\n"
    "  udp:HOST:PORT                              UDP, from PORT on every local address\n"
    "                                             (a board on this host: zalt-board --udp\n"
    "                                             PORT --udp-bind 127.0.0.2, then\n"
    "                                             udp:127.0.0.2:PORT, from PORT on\n"
    "                                             127.0.0.1; one client at a time)\n"
    "\n"
    "COMMAND:\n";

constexpr const char* USAGE_OPTIONS =
    "\n"
    "trov diff FILE_A FILE_B compares two parameter files the same way, FILE_A\n"
    "standing where the board would (each name with its last value). Values\n"
    "are compared as the board stores them, 32-bit floats; nan equals nan. The\n"
    "summary also counts the names only the board (FILE_A) has: a file may hold\n"
    "some of the parameters, so these are no difference. diff exits as the\n"
    "diff program does: 0 the two agree, 1 they differ, 2 bad usage or trouble\n"
    "(a file a restore would refuse, a parameter list not read whole).\n"
    "\n"
    "Options:\n"
    "  --cache DIR        component description cache (default $XDG_CACHE_HOME/zalt,\n"
    "                     or ~/.cache/zalt); one that cannot be written is skipped\n"
    "  --no-cache         no description cache\n"
    "  --timeout SECONDS  time-out of one attempt (default 0.25, at most 30)\n"
    "  --retries N        attempts per request (default 4, at most 20)\n"
    "  --window N         parameter requests in flight at most (default 16; 1 waits\n"
    "                     for each answer, for boards that hold one request only)\n"
    "  -v, --verbose      verbose diagnostics on standard error\n"
    "  -d, --debug        debug diagnostics on standard error\n"
    "  -h, --help         this text\n"
    "  --version          the version\n";

constexpr const char* USAGE_TAIL =
    "\n"
    "Standard output carries only the results; messages, warnings and errors go\n"
    "to standard error, and so does transfer progress when it is a terminal.\n"
    "\n"
    "Exit status: 0 success, 1 the operation failed (the reason is on standard\n"
    "error), 2 bad usage, 130 or 143 interrupted by SIGINT or SIGTERM.\n";

// The help is USAGE_HEAD, the COMMAND synopses, USAGE_OPTIONS, one line per catalogued system
// command and then USAGE_TAIL, in that order.
std::string helpText() {
  std::string text = USAGE_HEAD + commandSynopses() + USAGE_OPTIONS;
  text +=
      "\nSystem commands (command NAME or CODE; write a name in quotes, or with - for\n"
      "its blanks: trov serial:/dev/ttyACM0 command restart-to-bootloader):\n";
  for (const auto& [code, name] : Protocol::SYSTEM_COMMANDS) {
    // %3d right-aligns the codes so that the names line up: code 7 prints as "    7  NAME".
    text += base::format("  %3d  %s\n", code, std::string(name).c_str());
  }
  return text + USAGE_TAIL;
}

}  // namespace

std::optional<std::string> defaultCache() {
  // A relative XDG_CACHE_HOME is passed over, as the XDG rules ask. An unset or empty HOME gives
  // no cache at all.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    return std::string(xdg) + "/zalt";
  }
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    return std::string(home) + "/.cache/zalt";
  }
  return std::nullopt;
}

std::optional<std::string> usableCache(const std::optional<std::string>& dir) {
  // No directory (from --no-cache, or when there is no home) is returned as it is, without a
  // probe.
  if (!dir) return dir;
  const std::error_code error = tryWritingInto(*dir);
  if (!error) return dir;
  std::cerr << "trov: warning: cannot write the description cache " << *dir << " ("
            << error.message() << "); going on without it\n";
  // A cache that fails the probe is dropped, so the command goes on instead of failing.
  return std::nullopt;
}

double toDouble(const std::string& text, const char* what) {
  try {
    std::size_t used = 0;
    // stod throws on text with no number and on a number outside double's range. Both are caught
    // here and end in the same Usage as text with trailing characters.
    const double v = std::stod(text, &used);
    // Only the whole text counts: "0.5s" stops after 3 of its 4 characters and is refused.
    if (used == text.size()) return v;
  } catch (const std::exception&) {
  }
  throw Usage(std::string("bad ") + what + ": " + text);
}

long long toInteger(const std::string& text, const char* what, long long lo, long long hi) {
  const auto v = parseDecimal(text);
  // lo and hi are both allowed: a port of 1 or 65535 passes, while 0 and 65536 do not.
  if (!v || *v < lo || *v > hi) throw Usage(std::string("bad ") + what + ": " + text);
  return *v;
}

Options parseArguments(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the value is never
    // read as an option or as a positional argument. An option that comes last on the line throws
    // Usage.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) throw Usage(std::string(name) + " needs a value");
      return argv[++i];
    };
    // --help and --version end the program as soon as they are reached, so options after them are
    // never checked. A bad option before them throws first.
    if (a == "-h" || a == "--help") {
      std::cout << helpText();
      std::exit(0);
    } else if (a == "--version") {
      std::cout << "trov " << base::VERSION << "\n";
      std::exit(0);
    } else if (a == "-v" || a == "--verbose") {
      verboseEnabled = true;
    } else if (a == "-d" || a == "--debug") {
      debugEnabled = true;
    } else if (a == "--cache") {
      o.cache = value("--cache");
    } else if (a == "--no-cache") {
      // Options are applied in order, so the later of --cache and --no-cache wins: --no-cache
      // --cache /tmp/c keeps /tmp/c.
      o.cache.reset();
    } else if (a == "--timeout") {
      o.timeout = toDouble(value("--timeout"), "time-out");
      // !(x > 0) refuses zero, negatives and nan; stod accepts "nan", and nan fails every
      // comparison.
      if (!(*o.timeout > 0) || *o.timeout > MAX_TIMEOUT) {
        throw Usage(
            base::format("the time-out must be more than 0 and at most %g seconds", MAX_TIMEOUT));
      }
    } else if (a == "--retries") {
      const auto retries = parseDecimal(value("--retries"));
      if (!retries || *retries < 1 || *retries > MAX_RETRIES) {
        throw Usage(
            base::format("the retry count must be a whole number from 1 to %d", MAX_RETRIES));
      }
      o.retries = static_cast<int>(*retries);
    } else if (a == "--window") {
      const auto window = parseDecimal(value("--window"));
      if (!window || *window < 1 || *window > Hub::PARAM_WINDOW_MAX) {
        throw Usage(
            base::format("the window must be a whole number from 1 to %d", Hub::PARAM_WINDOW_MAX));
      }
      o.window = static_cast<int>(*window);
    } else if (a == "--inf") {
      o.inf = true;
    } else if (a == "--append") {
      o.append = true;
    } else if (a == "--no-verify") {
      o.verify = false;
    } else if (a == "--duration") {
      o.duration = toDouble(value("--duration"), "duration");
    } else if (a.size() > 1 && a[0] == '-' && !parseDecimal(a) &&
               a.find_first_of("0123456789") != 1) {
      throw Usage("unknown option " + a);
    } else {
      o.positional.push_back(a);
    }
  }
  return o;
}

}  // namespace trov::cli
