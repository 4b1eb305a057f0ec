// trov: the options and arguments of its command line, the help text, and
// the description cache the options choose.
//
// Thread rules: parseArguments sets the link library's diagnostic switches
// (verboseEnabled, debugEnabled); call it on the main thread before any
// link exists. The rest keeps no state.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace trov::cli {

// Upper bounds of --timeout (seconds per attempt) and --retries: beyond them
// an unanswered request would keep a command waiting for hours.
inline constexpr double MAX_TIMEOUT = 30.0;
inline constexpr int MAX_RETRIES = 20;

inline constexpr const char* SHORT_USAGE =
    "usage: trov [options] CONNECTION COMMAND [ARGUMENTS]  (trov --help for more)\n";

// The description cache when none is given: $XDG_CACHE_HOME/zalt (an
// absolute XDG_CACHE_HOME only), else ~/.cache/zalt; none without a home.
std::optional<std::string> defaultCache();

struct Options {
  std::optional<std::string> cache = defaultCache();
  std::optional<double> timeout;
  std::optional<int> retries;
  std::optional<int> window;
  bool inf = false;
  bool append = false;
  bool verify = true;
  std::optional<double> duration;
  // The connection, the command and its arguments (or diff and two files).
  std::vector<std::string> positional;
};

// The options and the positional arguments, in any order; --help and
// --version print and end the program. Bad usage throws Usage.
Options parseArguments(int argc, char** argv);

// The whole of `text` as a number, or Usage("bad <what>: <text>").
double toDouble(const std::string& text, const char* what);
long long toInteger(const std::string& text, const char* what, long long lo, long long hi);

// The cache directory when it can be made and written into; otherwise a
// warning and no cache (the descriptions are then read from the device).
std::optional<std::string> usableCache(const std::optional<std::string>& dir);

}  // namespace trov::cli
