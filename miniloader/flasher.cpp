/*
 * Parses the flasher's command line, prints its usage and help, and drives one run: it reads every
 * image, opens the port, sends the wake-up and restart frames, brings the bootloader's port back,
 * then uploads each image in turn. Both resolve and flasherHelp walk the OPTIONS table.
 * parseFlasherArgs still picks each option's branch by name, and its last else branches take any
 * other flag as --no-prompt and any other valued option as --baudrate. flasherMain wraps parsing
 * and runFlasher, turning usage errors into status 2 and any other exception into status 1. Sleeps
 * and prompts go through optional FlasherIo callbacks; empty ones fall back to a real thread sleep
 * and waitForEnter.
 */
#include "miniloader/flasher.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <thread>

#include "base/strings.h"
#include "base/version.h"

namespace miniloader {

namespace {

// Zero and negative durations are skipped, so a zero pause costs nothing.
void sleepSeconds(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Every pause in this file goes through the result, so a caller's callback replaces all real
// waiting at once.
std::function<void(double)> sleeperOf(const std::function<void(double)>& sleep) {
  return sleep ? sleep : std::function<void(double)>(sleepSeconds);
}

// The leading carriage return makes repeated prints overwrite one console line; tryOpen and the
// second-port switch both print it.
constexpr const char* WAITING_LINE = "\rWaiting for port to be ready...";

// One option: its long name, the placeholder printed after it in help, and help text whose '\n'
// breaks flasherHelp indents.
struct OptionDef {
  const char* name;
  const char* metavar;  // nullptr: takes no value
  const char* help;
};

// The order here is the order of the help listing.
constexpr OptionDef OPTIONS[] = {
    {"--help", nullptr, "show this help message and exit"},
    {"--version", nullptr, "show the version and exit"},
    {"--serial", "SERIAL",
     "serial port name: the autopilot's port (default:\n"
     "none; then the --serial2 port serves from the start)"},
    {"--baudrate", "BAUDRATE", "serial port baud rate, of both ports (default 57600)"},
    {"--serial2", "SERIAL2",
     "bootloader serial port name: give it when the\n"
     "bootloader shows up as another serial device than\n"
     "the autopilot (default: none; the --serial port is\n"
     "closed and opened again instead)"},
    {"--no-prompt", nullptr,
     "end without waiting for Enter, for scripts (by\n"
     "default the run ends with \"Press enter to exit...\")"},
};

// The exact match is checked first so "--serial" is not ambiguous with "--serial2". Otherwise
// every name starting with the given text counts: "--he" matches only --help, while "--seria"
// matches both serial options and throws with their names joined by ", ".
const OptionDef& resolve(const std::string& given) {
  for (const auto& option : OPTIONS) {
    if (given == option.name) return option;
  }
  std::vector<const OptionDef*> matches;
  for (const auto& option : OPTIONS) {
    if (std::string_view(option.name).starts_with(given)) matches.push_back(&option);
  }
  if (matches.empty()) throw UsageError("unrecognized arguments: " + given);
  if (matches.size() > 1) {
    std::string names;
    for (const auto* option : matches)
      names += (names.empty() ? "" : ", ") + std::string(option->name);
    throw UsageError("ambiguous option: " + given + " could match " + names);
  }
  return *matches.front();
}

// from_chars must consume the whole text: "115200x" stops at 'x' so ptr != end, "fast" sets ec, a
// value too big for int sets ec, and "0" or "-5" fail value <= 0. Every failure gives the same
// message quoting the text.
int parseBaudrate(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value <= 0) {
    throw UsageError("argument --baudrate: invalid int value: '" + text + "'");
  }
  return value;
}

}  // namespace

// The output is always body size + 4 bytes. For the body {54, 1, 19}, b1 runs 54, 55, 74 and b2
// runs 54, 109, 183, so the frame ends 74, 183.
trov::Bytes TrParser::create(std::span<const std::uint8_t> body) {
  trov::Bytes frame;
  frame.reserve(body.size() + 4);
  frame.push_back(0x74);
  frame.push_back(0x72);
  std::uint8_t b1 = 0;
  std::uint8_t b2 = 0;
  for (std::uint8_t x : body) {
    b1 = static_cast<std::uint8_t>(b1 + x);
    b2 = static_cast<std::uint8_t>(b2 + b1);
  }
  frame.insert(frame.end(), body.begin(), body.end());
  frame.push_back(b1);
  frame.push_back(b2);
  return frame;
}

// Six copies of the three-byte body make an 18-byte body and a 22-byte frame.
trov::Bytes wakeUpFrame() {
  trov::Bytes body;
  for (int i = 0; i < 6; ++i) body.insert(body.end(), {54, 1, 17});
  return TrParser::create(body);
}

// A 7-byte frame; after the 22-byte wake-up frame, the two give the 29 bytes a device receives
// first.
trov::Bytes bootloaderRestartFrame() {
  const std::uint8_t body[] = {54, 1, 19};
  return TrParser::create(body);
}

// One pass, left to right, so a later option overwrites an earlier one. "-", anything not starting
// with '-', and everything after "--" are files.
ParsedFlasherArgs parseFlasherArgs(const std::vector<std::string>& args) {
  ParsedFlasherArgs parsed;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg == "-" || !arg.starts_with("-")) {
      parsed.options.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // -h is the only short option; any other single-dash argument is rejected just below.
    if (arg == "-h") {
      parsed.help = true;
      continue;
    }
    if (!arg.starts_with("--")) throw UsageError("unrecognized arguments: " + arg);
    // For "--serial=/dev/x" the name is "--serial"; with no '=', eq is npos and substr keeps the
    // whole argument.
    const auto eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const OptionDef& option = resolve(name);
    const std::string label = std::string("argument ") + option.name;
    // Flags take no value, so "--help=yes" is an error rather than a silent success.
    if (!option.metavar) {
      if (eq != std::string::npos) {
        throw UsageError(label + ": ignored explicit argument '" + arg.substr(eq + 1) + "'");
      }
      const std::string_view flag = option.name;
      if (flag == "--help") {
        parsed.help = true;
      } else if (flag == "--version") {
        parsed.version = true;
      } else {
        parsed.options.noPrompt = true;
      }
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      value = args[++i];
    } else {
      throw UsageError(label + ": expected one argument");
    }
    const std::string_view which = option.name;
    if (which == "--serial") {
      parsed.options.serial = value;
    } else if (which == "--serial2") {
      parsed.options.serial2 = value;
    } else {
      parsed.options.baudrate = parseBaudrate(value);
    }
  }
  return parsed;
}

// Written by hand, so it must change with OPTIONS; the error paths print it before the error line.
std::string flasherUsage(const std::string& prog) {
  return "usage: " + prog +
         " [-h] [--version] [--serial SERIAL] [--baudrate BAUDRATE] [--serial2 SERIAL2]"
         " [--no-prompt] [files ...]";
}

std::string flasherHelp(const std::string& prog) {
  // Each head is padded to column 21 after two leading spaces, and continuation lines get column +
  // 2 = 23 spaces to line up under the first help line. For example, "--serial2 SERIAL2" (17
  // chars) pads to 21, while a head of 20 chars or more just gets two spaces after it.
  constexpr std::size_t column = 21;
  std::string text =
      flasherUsage(prog) +
      "\n\nRestarts the autopilot on --serial into its bootloader, then erases,"
      "\nwrites and restarts it once per image file, in the order given."
      "\n\npositional arguments:\n  files                autopilot firmware images\n\noptions:\n";
  for (const auto& option : OPTIONS) {
    // Only --help is listed with its short form.
    std::string head = option.metavar ? std::string(option.name) + " " + option.metavar
                       : std::string_view(option.name) == "--help"
                           ? std::string("-h, ") + option.name
                           : std::string(option.name);
    head.resize(std::max<std::size_t>(head.size() + 2, column), ' ');
    std::string help = option.help;
    // The search restarts at at + 1, past the newline just handled; the inserted spaces hold no
    // newline, so each break is indented once.
    for (std::size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1)) {
      help.insert(at + 1, std::string(column + 2, ' '));
    }
    text += "  " + head + help + "\n";
  }
  text += "\nexample:\n  " + prog +
          " --serial /dev/ttyACM0 --baudrate 115200 firmware.bin\n"
          "\nexit status: 0 every image written, 1 a port, image or upload failed,\n"
          "2 a bad command line\n";
  return text;
}

// Off a terminal nothing is read, and a newline ends the prompt line so later output starts fresh.
// On a terminal getline waits for Enter and discards what was typed.
void waitForEnter(const std::string& prompt, std::ostream& out) {
  out << prompt << std::flush;
  if (!::isatty(STDIN_FILENO)) {
    out << "\n" << std::flush;
    return;
  }
  std::string line;
  std::getline(std::cin, line);
}

// The pause falls between the two frames; the result is always true.
bool resetToBootloader(trov::ByteStream& stream, double pause, std::ostream& out,
                       const std::function<void(double)>& sleep) {
  stream.write(wakeUpFrame());
  sleeperOf(sleep)(pause);
  out << "Reset to bootloader\n" << std::flush;
  stream.write(bootloaderRestartFrame());
  return true;
}

// Timing uses the supplied clock, so a timeout of 0 or less makes no attempt. On time-out it
// returns with no error and the stream still closed, so the stream's next use is what fails.
void tryOpen(SerialStream& stream, double timeout, double retryPause, const Clock& clock,
             const std::function<void(double)>& sleep) {
  const auto pause = sleeperOf(sleep);
  const double start = clock();
  while (clock() - start < timeout) {
    if (stream.tryReopen()) return;
    stream.console() << WAITING_LINE << std::flush;
    pause(retryPause);
  }
}

int runFlasher(const FlasherOptions& options, const FlasherIo& io, const FlasherTimings& timings) {
  std::ostream& out = *io.out;
  // A copy, so its console can point at out without changing io.
  WriterSettings writer = io.writer;
  writer.console = &out;
  const auto sleep = sleeperOf(io.sleep);
  const auto prompt = io.prompt ? io.prompt
                                : std::function<void(const std::string&)>(
                                      [&out](const std::string& text) { waitForEnter(text, out); });

  // Every image is read before the board is touched: an unreadable one must
  // not cost the autopilot its firmware.
  std::vector<trov::Bytes> images;
  for (const auto& file : options.files) {
    try {
      // The first failure ends the run with status 1 before any port is opened, even if earlier
      // images were good.
      images.push_back(readImage(file));
    } catch (const ImageError& e) {
      *io.err << io.program << ": " << e.what() << "\n" << std::flush;
      return 1;
    }
  }

  std::unique_ptr<SerialStream> stream;
  try {
    stream = std::make_unique<SerialStream>(options.serial, options.baudrate, out);
  } catch (const trov::SerialError& e) {
    // The stream has said which port; this says why (missing, busy, not a
    // serial port). Without --serial the second port serves from the start.
    if (!options.serial.empty()) {
      out << e.what() << "\n" << std::flush;
    } else if (!options.serial2) {
      out << "No serial port given (--serial)\n" << std::flush;
    }
    if (!options.serial2) {
      if (options.noPrompt) {
        out << "Wrong ports.\n" << std::flush;
      } else {
        prompt("Wrong ports. Press enter to exit...");
      }
      return 1;
    }
    // The restart frames then go to this port, and a failure here throws SerialError out of
    // runFlasher without any prompt.
    stream = std::make_unique<SerialStream>(*options.serial2, options.baudrate, out);
  }

  Parser parser;
  resetToBootloader(*stream, timings.afterWakeUp, out, sleep);
  // With one port it is closed and awaited under the same name. If tryOpen gives up, the flush
  // that follows is the first call on the closed stream and throws.
  if (!options.serial2) {
    sleep(timings.beforeClose);
    stream->close();
    sleep(timings.beforeReopen);
    tryOpen(*stream, timings.reopenTimeout, timings.retryPause, writer.clock, sleep);
    stream->flush();
  } else {
    // The first stream is closed and destroyed before the second port is opened, and a failure to
    // open that port throws.
    sleep(timings.beforeSwitch);
    out << WAITING_LINE << std::flush;
    stream->close();
    sleep(timings.beforeSecondOpen);
    stream.reset();
    stream = std::make_unique<SerialStream>(*options.serial2, options.baudrate, out);
    stream->flush();
  }

  // A byteTime of zero or less means it is derived from the baud rate.
  if (writer.byteTime <= 0) writer.byteTime = byteTimeAt(options.baudrate);
  bool allWritten = true;
  for (const auto& image : images) {
    // Input left over from before, such as after the previous image's restart, is dropped before
    // each upload.
    drainInput(*stream, writer.drainLimit, writer.clock);
    UploadOutcome outcome;
    // upload fills outcome with its attempt count and whether an erase happened. On success the
    // board is restarted. On failure the status becomes 1, but the loop still moves on to the next
    // image.
    if (upload(*stream, parser, image, writer, outcome)) {
      restart(*stream);
      continue;
    }
    allWritten = false;
    if (outcome.erased) {
      out << base::format(
                 "Upload failed after %d %s: the autopilot is left without firmware; run the "
                 "upload again\n",
                 outcome.attempts, outcome.attempts == 1 ? "attempt" : "attempts")
          << std::flush;
    }
  }
  // Also reached with no images at all, ending with status 0 after the prompt.
  if (!options.noPrompt) prompt("Press enter to exit...");
  return allWritten ? 0 : 1;
}

int flasherMain(const std::vector<std::string>& args, const FlasherIo& io,
                const FlasherTimings& timings) {
  // The default name is used only for an empty args; parsing always skips the first element.
  const std::string prog = args.empty() ? "zalt-miniloader" : args.front();
  ParsedFlasherArgs parsed;
  try {
    parsed = parseFlasherArgs(
        std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  } catch (const UsageError& e) {
    *io.err << flasherUsage(prog) << "\n" << prog << ": error: " << e.what() << "\n" << std::flush;
    return 2;
  }
  // Help wins over --version and over anything else given.
  if (parsed.help) {
    *io.out << flasherHelp(prog) << std::flush;
    return 0;
  }
  if (parsed.version) {
    *io.out << prog << " " << base::VERSION << "\n" << std::flush;
    return 0;
  }
  // No arguments beyond the program name. This is checked after parsing, so "-h" alone still
  // prints help.
  if (args.size() <= 1) {
    *io.err << flasherUsage(prog) << "\n"
            << prog << ": error: nothing to do: give --serial PORT and the image files\n"
            << std::flush;
    return 2;
  }
  try {
    // A copy, so error lines from the run carry the name taken from args[0].
    FlasherIo named = io;
    named.program = prog;
    return runFlasher(parsed.options, named, timings);
  } catch (const std::exception& e) {
    // out is flushed first so the error line comes after any pending progress output.
    io.out->flush();
    *io.err << "\n" << prog << ": " << e.what() << "\n" << std::flush;
    return 1;
  }
}

}  // namespace miniloader
