// The standalone autopilot flasher: restarts the autopilot into its
// bootloader with two hand-built Trovlink frames, brings the port back (the
// same name, or a second one when the bootloader enumerates as another
// device), then erases, writes and restarts once per image file.
//
// Thread rules: single-threaded; one run owns its streams.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "miniloader/firmware_writer.h"
#include "miniloader/serial_stream.h"
#include "proto/transport/byte_stream.h"

namespace miniloader {

// Builds the Trovlink frames the flasher sends: 0x74 0x72, the body bytes as
// given (they already hold the message id and length), then the two running
// sums b1, b2 over the body (b1 += x, b2 += b1, mod 256; b1 first).
struct TrParser {
  static trov::Bytes create(std::span<const std::uint8_t> body);
};

// 74 72, (36 01 11) x 6, B0 E6: wakes a Trovlink receiver.
trov::Bytes wakeUpFrame();
// 74 72 36 01 13 4A B7: SYSTEM_COMMAND "Restart to bootloader".
trov::Bytes bootloaderRestartFrame();

struct FlasherOptions {
  std::string serial;                  // --serial, default empty
  int baudrate = 57600;                // --baudrate
  std::optional<std::string> serial2;  // --serial2
  std::vector<std::string> files;      // positional
  bool noPrompt = false;               // --no-prompt: end without waiting for Enter
};

// A bad command line; what() is the error text (without the program name).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ParsedFlasherArgs {
  FlasherOptions options;
  bool help = false;     // -h / --help was given
  bool version = false;  // --version was given
};

// Parses the flasher's arguments (argv[0] excluded). Options in any order; a
// value follows as the next argument or after "="; a long option may be
// shortened to an unambiguous prefix; the last of repeated options wins; "--"
// ends the options. Throws UsageError.
ParsedFlasherArgs parseFlasherArgs(const std::vector<std::string>& args);
// "usage: <prog> [-h] [--version] [--serial SERIAL] [--baudrate BAUDRATE]
//  [--serial2 SERIAL2] [--no-prompt] [files ...]"
std::string flasherUsage(const std::string& prog);
// The usage line, what the program does, the options with their defaults,
// an example and the exit statuses.
std::string flasherHelp(const std::string& prog);

// The pauses of a run, in seconds. The defaults are the operator-facing
// ones; tests shorten them.
struct FlasherTimings {
  double afterWakeUp = 1.0;       // between the wake-up burst and the restart frame
  double beforeClose = 0.3;       // same port: before closing it
  double beforeReopen = 0.2;      // same port: between close and reopen
  double reopenTimeout = 5.0;     // same port: tryOpen's time-out
  double beforeSwitch = 1.0;      // second port: before closing the first
  double beforeSecondOpen = 2.0;  // second port: between close and open
  double retryPause = 0.01;       // between two failed reopen attempts
};

// Prints `prompt` and waits for Enter on standard input; returns at once
// (after ending the line) when standard input is not a terminal or is closed.
void waitForEnter(const std::string& prompt, std::ostream& out = std::cout);

struct FlasherIo {
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  std::string program = "zalt-miniloader";  // in front of the errors on *err
  // Shows a prompt and waits for the operator.
  std::function<void(const std::string&)> prompt;  // empty: waitForEnter on *out
  std::function<void(double seconds)> sleep;       // empty: this thread sleeps
  WriterSettings writer;                           // console is replaced by *out
};

// Sends the wake-up burst, waits, prints "Reset to bootloader", sends the
// restart-into-bootloader frame. Always true.
bool resetToBootloader(trov::ByteStream& stream, double pause = 1.0, std::ostream& out = std::cout,
                       const std::function<void(double)>& sleep = {});

// Reopens a closed stream within `timeout` seconds; after every failed
// attempt prints "\rWaiting for port to be ready..." (no line end) and tries
// again after `retryPause`. Gives up silently, leaving the port closed.
void tryOpen(SerialStream& stream, double timeout = 1.0, double retryPause = 0.01,
             const Clock& clock = steadySeconds, const std::function<void(double)>& sleep = {});

// One flasher run. Every image is read and checked first; an unreadable or
// empty one ends the run (message on io.err, status 1) before any port is
// touched. Each image is then uploaded with upload() (up to
// io.writer.attempts attempts, each from the erase) and restarted; an upload
// that fails after an erase prints "Upload failed after <n> attempt(s): the
// autopilot is left without firmware; run the upload again", and the next
// image is still tried.
// Returns the exit status: 0 when every image went through, 1 otherwise.
// Port errors after the start pass out as trov::SerialError.
int runFlasher(const FlasherOptions& options, const FlasherIo& io = {},
               const FlasherTimings& timings = {});

// The program: parses `args` (args[0] is the program name), runs, and
// returns the exit status (2 on a bad command line or none at all, with the
// usage and error lines on io.err).
int flasherMain(const std::vector<std::string>& args, const FlasherIo& io = {},
                const FlasherTimings& timings = {});

}  // namespace miniloader
