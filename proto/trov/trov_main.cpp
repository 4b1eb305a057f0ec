// trov: a small command-line client of the Trovlink library, for people who
// work with the protocol directly and for scripted tests.
//
//   trov [options] CONNECTION COMMAND [ARGUMENTS]
//   trov diff FILE_A FILE_B
//
// Exit status: 0 success, 1 a failed operation (its reason is printed on
// standard error), 2 bad usage, 128 + the signal's number when SIGINT or
// SIGTERM ended it (130, 143). diff, as the diff program: 0 the two sides
// agree, 1 they differ, 2 bad usage or trouble (a file that cannot be used,
// a parameter list not read whole).
//
// Standard output carries only the command's results, so that
// `trov ... params --inf > backup` holds the backup alone: the link
// library's console lines ("Could not open serial port ...") and warnings go
// to standard error, and so does transfer progress (only on a terminal).
//
// Threads: the main thread runs the command; a watcher thread turns SIGINT
// and SIGTERM into a stop of the link (Messenger::stop ends every wait in
// progress), after which the command unwinds and the port is closed.
#include <fcntl.h>
#include <strings.h>
#ifndef O_CLOEXEC
#define O_CLOEXEC 0  // Windows: handles are not inherited unless asked
#endif
#ifndef O_BINARY
#define O_BINARY 0  // Windows: no line-end translation in files read as bytes
#endif
#ifdef _WIN32
#define NOGDI  // its ERROR macro would clash with our names
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/version.h"
#include "proto/proto.h"

namespace {

using namespace trov;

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
    "COMMAND:\n"
    "  info                                 protocol information and the components\n"
    "  params [--inf]                       every parameter (--inf: as inf text)\n"
    "  get NAME|NUMBER                      one parameter\n"
    "  set NAME|NUMBER VALUE                write a parameter, print the echoed value\n"
    "  fields COMPONENT                     field descriptions and current values\n"
    "  read-field COMPONENT FIELD           read one field\n"
    "  write-field COMPONENT FIELD VALUE    write one field (elements separated by blanks)\n"
    "  files COMPONENT                      the component's files\n"
    "  read-file COMPONENT FILE OUT [--no-verify]\n"
    "                                       read a file into OUT (checked by CRC-32)\n"
    "  write-file COMPONENT FILE IN [--append] [--no-verify]\n"
    "                                       write IN into a file\n"
    "  command NAME|CODE                    send a system command (names below)\n"
    "  watch [--duration SECONDS]           print telemetry as it arrives (until Ctrl-C)\n"
    "  stats                                link statistics\n"
    "  diff FILE                            compare the parameters with a parameter file,\n"
    "                                       writing nothing: one line per value that\n"
    "                                       differs (NAME: board B, file F), per name not\n"
    "                                       on the board, then a summary\n"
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

// The system command that `text` names: its code (0 to 255), or its name
// in the catalogue in any letter case, with '-' or '_' for the blanks
// ("restart-to-bootloader").
std::optional<int> systemCommand(const std::string& text) {
  if (const auto code = parseDecimal(text)) {
    if (*code < 0 || *code > 255) return std::nullopt;
    return static_cast<int>(*code);
  }
  std::string wanted = text;
  for (auto& c : wanted) {
    if (c == '-' || c == '_') c = ' ';
  }
  for (const auto& [code, name] : Protocol::SYSTEM_COMMANDS) {
    if (::strcasecmp(std::string(name).c_str(), wanted.c_str()) == 0) return code;
  }
  return std::nullopt;
}

std::string helpText() {
  std::string text = USAGE_HEAD;
  text +=
      "\nSystem commands (command NAME or CODE; write a name in quotes, or with - for\n"
      "its blanks: trov serial:/dev/ttyACM0 command restart-to-bootloader):\n";
  for (const auto& [code, name] : Protocol::SYSTEM_COMMANDS) {
    text += base::format("  %3d  %s\n", code, std::string(name).c_str());
  }
  return text + USAGE_TAIL;
}

// The description cache when none is given: $XDG_CACHE_HOME/zalt (an
// absolute XDG_CACHE_HOME only), else ~/.cache/zalt; none without a home.
std::optional<std::string> defaultCache() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    return std::string(xdg) + "/zalt";
  }
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    return std::string(home) + "/.cache/zalt";
  }
  return std::nullopt;
}

// The cache directory when it can be made and written into; otherwise a
// warning and no cache (the descriptions are then read from the device).
std::optional<std::string> usableCache(const std::optional<std::string>& dir) {
  if (!dir) return dir;
  std::error_code error;
  std::filesystem::create_directories(*dir, error);
  if (!error) {
    const std::string probe =
        (std::filesystem::path(*dir) / base::format(".trov-probe-%d", static_cast<int>(::getpid())))
            .string();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      return dir;
    }
    error = std::error_code(errno, std::generic_category());
  }
  std::cerr << "trov: warning: cannot write the description cache " << *dir << " ("
            << error.message() << "); going on without it\n";
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// diff: a parameter file against another file or a board's list

// Trouble that `diff` reports with exit status 2 (as diff does): a file that
// cannot be used, or a list that was not read whole.
struct Trouble : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A parameter file's pairs as a restore would take them (warnings on
// standard error); a file a restore would refuse is trouble.
ParameterPairs readPairs(const std::string& path) {
  ParameterFileRead read = readParameterFile(path);
  for (const std::string& warning : read.warnings) {
    std::cerr << "trov: warning: " << path << ": " << warning << "\n";
  }
  if (!read.parameters) throw Trouble(read.error);
  return std::move(*read.parameters);
}

// Prints the comparison's rows and summary; 0 when they agree, 1 otherwise.
int printComparison(const ParameterComparison& comparison) {
  for (const ParameterDifference& difference : comparison.differ) {
    std::cout << differenceLine(difference) << "\n";
  }
  for (const std::string& name : comparison.missing) std::cout << name << ": not on the board\n";
  std::cout << comparison.summary() << "\n" << std::flush;
  return comparison.agrees() ? 0 : 1;
}

// trov diff A B: A stands where a board would (each name once, with its
// last value).
int diffFiles(const std::string& a, const std::string& b) {
  try {
    const ParameterPairs board = readPairs(a);
    return printComparison(compareParameters(readPairs(b), asParameterList(board)));
  } catch (const Trouble& e) {
    std::cout << std::flush;
    std::cerr << "trov: diff: " << e.what() << "\n";
    return 2;
  }
}

constexpr const char* SHORT_USAGE =
    "usage: trov [options] CONNECTION COMMAND [ARGUMENTS]  (trov --help for more)\n";

struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failed operation that is not a CommandError.
struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The command was ended by SIGINT or SIGTERM.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// Upper bounds of --timeout (seconds per attempt) and --retries: beyond them
// an unanswered request would keep a command waiting for hours.
constexpr double MAX_TIMEOUT = 30.0;
constexpr int MAX_RETRIES = 20;
// The longest a TCP connect waits for the peer's answer: the attempts of one
// request, but no longer than this.
constexpr double MAX_CONNECT_TIME = 30.0;

// Ends the program promptly on SIGINT and SIGTERM. The handler notes the
// signal and wakes the watcher thread through a pipe; the watcher stops the
// attached Messenger, so that every wait in progress ends and the command
// unwinds (the port is closed as the Client goes). With no Messenger
// attached (the port is being opened, or the Client is going), or at a
// second signal, the watcher ends the process at once; the system closes
// the port.
class SignalStop {
 public:
#ifdef _WIN32
  // Windows: the system calls the console handler on a thread of its own
  // (Ctrl+C, Ctrl+Break, the console window closed), which does what the
  // watcher thread does elsewhere.
  SignalStop() {
    instance_ = this;
    ::SetConsoleCtrlHandler(onConsoleStop, TRUE);
  }
  ~SignalStop() {
    ::SetConsoleCtrlHandler(onConsoleStop, FALSE);
    std::lock_guard lock(mutex_);
    instance_ = nullptr;
  }
#else
  SignalStop() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    thread_ = std::thread([this] { watch(); });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  }
  ~SignalStop() {
    const char end = 0;
    while (::write(pipe_[1], &end, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
#endif
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // The Messenger that a signal stops; null detaches it.
  void attach(Messenger* messenger) {
    std::lock_guard lock(mutex_);
    messenger_ = messenger;
  }
  // The signal that arrived, or 0.
  static int signal() { return signal_; }
  static int exitStatus() { return 128 + signal_; }

 private:
#ifdef _WIN32
  static BOOL WINAPI onConsoleStop(DWORD event) {
    int none = 0;
    signal_.compare_exchange_strong(none, event == CTRL_CLOSE_EVENT ? SIGTERM : SIGINT);
    SignalStop* self = instance_;
    if (self) {
      std::lock_guard lock(self->mutex_);
      if (self->messenger_ && !self->stopped_) {
        self->stopped_ = true;
        try {
          self->messenger_->stop();
          return TRUE;
        } catch (...) {
        }
      }
    }
    std::fputs("trov: interrupted\n", stderr);
    std::_Exit(exitStatus());
  }

  static inline SignalStop* instance_ = nullptr;
  bool stopped_ = false;
#else
  static void onSignal(int number) {
    int none = 0;
    signal_.compare_exchange_strong(none, number);
    const char byte = 1;
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = ::write(pipe_[1], &byte, 1);
    errno = saved;
  }

  void watch() {
    bool stopped = false;
    for (;;) {
      char byte = 0;
      const ssize_t n = ::read(pipe_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 0) return;
      std::lock_guard lock(mutex_);
      if (messenger_ && !stopped) {
        stopped = true;
        try {
          messenger_->stop();
          continue;
        } catch (...) {
        }
      }
      static const char text[] = "trov: interrupted\n";
      [[maybe_unused]] const ssize_t w = ::write(2, text, sizeof text - 1);
      ::_exit(exitStatus());
    }
  }

  static inline int pipe_[2] = {-1, -1};
  std::thread thread_;
#endif
  // Lock-free, so the handler may write it; read by every thread.
  static inline std::atomic<int> signal_{0};
  static_assert(std::atomic<int>::is_always_lock_free);
  std::mutex mutex_;
  Messenger* messenger_ = nullptr;
};

struct Options {
  std::optional<std::string> cache = defaultCache();
  std::optional<double> timeout;
  std::optional<int> retries;
  std::optional<int> window;
  bool inf = false;
  bool append = false;
  bool verify = true;
  std::optional<double> duration;
  std::vector<std::string> positional;
};

double toDouble(const std::string& text, const char* what) {
  try {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    if (used == text.size()) return v;
  } catch (const std::exception&) {
  }
  throw Usage(std::string("bad ") + what + ": " + text);
}

long long toInteger(const std::string& text, const char* what, long long lo, long long hi) {
  const auto v = parseDecimal(text);
  if (!v || *v < lo || *v > hi) throw Usage(std::string("bad ") + what + ": " + text);
  return *v;
}

Options parseArguments(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) throw Usage(std::string(name) + " needs a value");
      return argv[++i];
    };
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
      o.cache.reset();
    } else if (a == "--timeout") {
      o.timeout = toDouble(value("--timeout"), "time-out");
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

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

// An opened stream and the name of its port or address, for messages.
struct Link {
  std::shared_ptr<ByteStream> stream;
  std::string where;
};

// A TCP connect waits `connectTimeout` seconds at most.
Link openStream(const std::string& connection, double connectTimeout) {
  const auto colon = connection.find(':');
  if (colon == std::string::npos) throw Usage("bad connection: " + connection);
  const std::string kind = connection.substr(0, colon);
  const std::string rest = connection.substr(colon + 1);
  if (kind == "serial") {
    // The device path may itself hold no colon; a trailing :BAUD is the rate.
    std::string device = rest;
    int baud = 115200;
    const auto last = rest.rfind(':');
    if (last != std::string::npos) {
      device = rest.substr(0, last);
      baud = static_cast<int>(toInteger(rest.substr(last + 1), "baud rate", 1, 100000000));
    }
    if (device.empty()) throw Usage("bad connection: " + connection);
    return {std::make_shared<SerialStream>(device, baud), device};
  }
  const auto parts = split(rest, ':');
  if (kind == "tcp" && (parts.size() == 2 || parts.size() == 4)) {
    const int port = static_cast<int>(toInteger(parts[1], "port", 1, 65535));
    std::optional<int> modemAddress, modemPort;
    if (parts.size() == 4) {
      modemAddress = static_cast<int>(toInteger(parts[2], "modem address", 0, 2147483647));
      modemPort = static_cast<int>(toInteger(parts[3], "modem port", 0, 65535));
    }
    return {
        std::make_shared<NetworkStream>(parts[0], port, modemAddress, modemPort, connectTimeout),
        parts[0] + ":" + parts[1]};
  }
  if (kind == "udp" && parts.size() == 2) {
    return {std::make_shared<DatagramStream>(
                parts[0], static_cast<int>(toInteger(parts[1], "port", 1, 65535))),
            parts[0] + ":" + parts[1]};
  }
  throw Usage("bad connection: " + connection);
}

std::string typeName(const std::optional<int>& type) {
  return type && Protocol::isValidType(*type) ? std::string(Protocol::typeToString(*type)) : "-";
}

std::string valueText(const std::optional<Value>& value) { return value ? toString(*value) : "-"; }

class Client {
 public:
  Client(const Options& options, Link link)
      : options_(options),
        stream_(std::move(link.stream)),
        where_(std::move(link.where)),
        messenger_(stream_, options.cache ? std::optional<std::filesystem::path>(*options.cache)
                                          : std::nullopt) {
    if (options.timeout) messenger_.defaultTimeout = *options.timeout;
    if (options.retries) messenger_.defaultRetryCount = *options.retries;
    if (options.window) messenger_.hub->paramWindow = *options.window;
  }
  ~Client() { messenger_.stop(); }

  Hub& hub() { return *messenger_.hub; }
  Messenger& messenger() { return messenger_; }

  // Runs the command and reports its failure on standard error; returns the
  // exit status. Usage errors reach the caller.
  int execute(const std::string& command, const std::vector<std::string>& args) {
    try {
      const int status = run(command, args);
      return SignalStop::signal() ? interrupted() : status;
    } catch (const Usage&) {
      if (SignalStop::signal()) return interrupted();
      throw;
    } catch (const std::exception& e) {
      if (SignalStop::signal()) return interrupted();
      std::cout << std::flush;
      std::cerr << "trov: " << command << " failed: " << explain(e) << "\n";
      return 1;
    }
  }

  // Checks the command and its argument count (before any port is opened).
  static void check(const std::string& command, const std::vector<std::string>& args) {
    static const std::map<std::string, std::size_t> ARGUMENTS = {
        {"info", 0},       {"params", 0},      {"get", 1},   {"set", 2},       {"fields", 1},
        {"read-field", 2}, {"write-field", 3}, {"files", 1}, {"read-file", 3}, {"write-file", 3},
        {"command", 1},    {"watch", 0},       {"stats", 0}, {"diff", 1}};
    const auto it = ARGUMENTS.find(command);
    if (it == ARGUMENTS.end()) throw Usage("unknown command " + command);
    if (args.size() != it->second) {
      throw Usage(command + " takes " + std::to_string(it->second) + " argument(s)");
    }
    if (command == "command" && !systemCommand(args[0])) {
      throw Usage("unknown system command " + args[0] + " (trov --help lists them)");
    }
  }

  int run(const std::string& command, const std::vector<std::string>& args) {
    if (command == "info") return info();
    if (command == "params") return params();
    if (command == "get") return get(args[0]);
    if (command == "set") return set(args[0], args[1]);
    if (command == "fields") return fields(args[0]);
    if (command == "read-field") return readField(args[0], args[1]);
    if (command == "write-field") return writeField(args[0], args[1], args[2]);
    if (command == "files") return files(args[0]);
    if (command == "read-file") return readFile(args[0], args[1], args[2]);
    if (command == "write-file") return writeFile(args[0], args[1], args[2]);
    if (command == "command") return sendCommand(args[0]);
    if (command == "watch") return watch();
    if (command == "diff") return diff(args[0]);
    return stats();
  }

 private:
  static int interrupted() {
    std::cout << std::flush;
    std::cerr << "trov: interrupted\n";
    return SignalStop::exitStatus();
  }

  // True when the port failed under the receive thread (an unplugged
  // device, a closed pseudo-terminal), or the TCP peer closed the connection.
  bool hungUp() const {
    if (const auto* tcp = dynamic_cast<const NetworkStream*>(stream_.get());
        tcp && tcp->peerClosed()) {
      return true;
    }
    return !messenger_.handler->running() && !messenger_.stopping();
  }

  // What a request that nobody answered means.
  std::string silence() const {
    return hungUp() ? "the device on " + where_ + " disconnected"
                    : "no answer from the device on " + where_;
  }

  // The text of a failure for the user: a request nobody answered and a
  // hang-up say so; the device's own results keep their names.
  std::string explain(const std::exception& e) const {
    if (dynamic_cast<const Failed*>(&e)) return e.what();
    if (dynamic_cast<const SerialError*>(&e)) {
      // A write can fail on an unplugged port before the receive thread
      // has noticed; it does within one read time-out.
      for (int i = 0; i < 50 && messenger_.handler->running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const auto* error = dynamic_cast<const CommandError*>(&e);
    if ((error && error->value == Result::GENERIC_TIMEOUT) || hungUp()) return silence();
    return e.what();
  }

  static void checkInterrupted() {
    if (SignalStop::signal()) throw Interrupted();
  }

  // Connects; a device that gave no protocol information is not there.
  void connect() {
    hub().connect();
    if (hub().version() == Hub::Version{0, 0, 0}) throw CommandTimeout();
  }

  // A component of the device. When it is not found, the device is asked
  // for its component count again: a component that did not answer is not
  // a component that does not exist.
  std::shared_ptr<Component> component(const std::string& item) {
    connect();
    auto c = hub()[item];
    if (c) return c;
    const std::size_t found = hub().components().size();
    const auto counted = hub().getComponentCount();
    if (counted && static_cast<std::size_t>(*counted) > found) {
      throw Failed(
          base::format("%zu of %d components answered; %s", found, *counted, silence().c_str()));
    }
    throw CommandError(Result::COMPONENT_NOT_FOUND);
  }

  // A component whose fields were not all described is not shown as whole.
  void checkDescribed(Component& c) const {
    std::size_t described = 0;
    {
      std::lock_guard lock(c.mutex);
      described = c.fields.size();
    }
    if (described < c.count) {
      throw Failed(base::format("%zu of %u fields of \"%s\" described; %s", described, c.count,
                                c.name.c_str(), silence().c_str()));
    }
  }

  std::shared_ptr<Field> field(Component& c, const std::string& item) {
    auto f = c[item];
    if (f) return f;
    checkDescribed(c);
    throw CommandError(Result::FIELD_NOT_FOUND);
  }

  std::shared_ptr<File> file(Component& c, const std::string& item) {
    const auto index = toInteger(item, "file index", 0, 255);
    auto f = c.file(static_cast<std::uint8_t>(index));
    if (!f) {
      // Not found by discovery: ask the device itself.
      f = std::make_shared<File>(c, static_cast<std::uint8_t>(index));
      std::lock_guard lock(c.mutex);
      c.files.put(f->index, f);
    }
    return f;
  }

  int info() {
    connect();
    const auto v = hub().version();
    std::cout << base::format("Protocol %d.%d, firmware %d, model %s (%d)\n", v[0], v[1], v[2],
                              std::string(UavType(hub().model).text()).c_str(), hub().model.load());
    for (const auto& c : hub().components()) {
      std::cout << base::format(
          "Component %d \"%s\": type %d, fields %u, files %zu, software %u.%u.%u, "
          "hardware %u.%u, hash %08X\n",
          c->address, c->name.c_str(), c->type, c->count, c->files.size(), c->swVersion[0],
          c->swVersion[1], c->swVersion[2], c->hwVersion[0], c->hwVersion[1], c->hash);
    }
    return 0;
  }

  // "read N of M parameters; <why>", or why nothing could be read.
  std::string shortfall(const Hub::ParamListStatus& status) const {
    if (!status.count) return silence();
    return base::format("read %d of %d parameters; %s for the others", status.read, *status.count,
                        silence().c_str());
  }

  // The file is read first; an incomplete list is trouble, never agreement.
  int diff(const std::string& path) {
    try {
      const ParameterPairs file = readPairs(path);
      const auto status = hub().getParamList();
      checkInterrupted();
      if (!status.complete()) {
        throw Trouble("could not read the parameter list: " + shortfall(status));
      }
      return printComparison(compareParameters(file, hub().parameters()));
    } catch (const Trouble& e) {
      std::cout << std::flush;
      std::cerr << "trov: diff: " << e.what() << "\n";
      return 2;
    }
  }

  // An incomplete list is never printed: it would pass for the whole.
  int params() {
    const auto status = hub().getParamList();
    checkInterrupted();
    if (!status.complete()) throw Failed(shortfall(status));
    if (options_.inf) {
      std::cout << hub().paramToInf();
      return 0;
    }
    for (const auto& [number, p] : hub().parameters()) {
      std::cout << base::format("%3d %s = %s\n", number, p.first.c_str(),
                                base::shortestFloat(p.second).c_str());
    }
    return 0;
  }

  // The number of a parameter given by number or name.
  std::optional<int> numberOf(const std::string& item) {
    if (auto n = parseDecimal(item))
      return static_cast<int>(toInteger(item, "parameter number", 0, 254));
    return std::nullopt;
  }

  int get(const std::string& item) {
    if (auto number = numberOf(item)) {
      auto p = hub().getParam(*number);
      if (!p) throw CommandTimeout();
      std::cout << base::format("%s = %s\n", p->first.c_str(),
                                base::shortestFloat(p->second).c_str());
      return 0;
    }
    const auto status = hub().getParamList();
    checkInterrupted();
    for (const auto& [number, p] : hub().parameters()) {
      if (p.first == item) {
        std::cout << base::format("%s = %s\n", p.first.c_str(),
                                  base::shortestFloat(p.second).c_str());
        return 0;
      }
    }
    // Not among the parameters read: only a whole list says it does not exist.
    if (!status.complete()) throw Failed("could not read the parameter list: " + shortfall(status));
    throw IncorrectParameter();
  }

  int set(const std::string& item, const std::string& text) {
    const double value = toDouble(text, "value");
    const auto number = numberOf(item);
    const auto kept = number ? hub().writeParam(value, "", number) : hub().writeParam(value, item);
    if (!Hub::isClose(kept.second, value)) {
      throw Failed(base::format("the device kept %s = %s, not %s", kept.first.c_str(),
                                base::shortestFloat(kept.second).c_str(),
                                base::shortestFloat(value).c_str()));
    }
    std::cout << base::format("%s = %s\n", kept.first.c_str(),
                              base::shortestFloat(kept.second).c_str());
    return 0;
  }

  int fields(const std::string& item) {
    auto c = component(item);
    checkDescribed(*c);
    std::vector<std::shared_ptr<Field>> all;
    {
      std::lock_guard lock(c->mutex);
      for (const auto& [index, f] : c->fields) all.push_back(f);
    }
    for (const auto& f : all) {
      checkInterrupted();
      std::string current = "-";
      if (f->snapshot().flags & Field::READABLE) {
        try {
          f->read();
          current = valueText(f->snapshot().value);
        } catch (const CommandError& e) {
          checkInterrupted();
          current = e.value == Result::GENERIC_TIMEOUT ? "no answer" : e.what();
        }
      }
      std::cout << f->describeLine().substr(1) << ", value " << current << "\n";
    }
    return 0;
  }

  int readField(const std::string& componentItem, const std::string& fieldItem) {
    auto c = component(componentItem);
    auto f = field(*c, fieldItem);
    f->read();
    const auto s = f->snapshot();
    std::cout << base::format("%s = %s\n", s.name.c_str(), valueText(s.value).c_str());
    return 0;
  }

  int writeField(const std::string& componentItem, const std::string& fieldItem,
                 const std::string& text) {
    auto c = component(componentItem);
    auto f = field(*c, fieldItem);
    const auto s = f->snapshot();
    if (!s.type) throw CommandError(Result::FIELD_TYPE_MISMATCH);
    const auto value = Protocol::stringToValue(*s.type, s.size, text);
    if (!value)
      throw Usage("cannot read \"" + text + "\" as " + typeName(s.type) + "[" +
                  std::to_string(s.size) + "]");
    try {
      f->write(*value);
    } catch (const ProtocolError& e) {
      throw Usage(std::string("value does not fit the field: ") + e.what());
    }
    std::cout << base::format("%s = %s\n", s.name.c_str(), valueText(f->snapshot().value).c_str());
    return 0;
  }

  int files(const std::string& item) {
    auto c = component(item);
    std::vector<std::shared_ptr<File>> all;
    {
      std::lock_guard lock(c->mutex);
      for (const auto& [index, f] : c->files) all.push_back(f);
    }
    if (all.empty()) std::cout << base::format("Component \"%s\" has no files\n", c->name.c_str());
    for (const auto& f : all) {
      checkInterrupted();
      try {
        const auto info = f->readFileInfo();
        std::cout << base::format("File %d: flags %s, size %u, checksum %08X\n", f->index,
                                  File::flagsToString(f->status).c_str(), info->first,
                                  info->second);
      } catch (const CommandError& e) {
        checkInterrupted();
        std::cout << base::format("File %d: flags %s, %s\n", f->index,
                                  File::flagsToString(f->status).c_str(),
                                  e.value == Result::GENERIC_TIMEOUT ? "no answer" : e.what());
      }
    }
    return 0;
  }

  // Runs a queued transfer with a progress line; returns its result. A
  // signal ends the wait (the link is being stopped); the completion state
  // is shared, since the callback may still come while this unwinds.
  Result transfer(const char* verb, const std::function<void(File::DoneCallback)>& start) {
    struct Done {
      Semaphore sem;
      std::mutex mutex;
      Result result;
    };
    auto done = std::make_shared<Done>();
    start([done](File&, Result r) {
      {
        std::lock_guard lock(done->mutex);
        done->result = r;
      }
      done->sem.release();
    });
    // Progress goes to standard error, and only when a person watches it.
    const bool showProgress = ::isatty(STDERR_FILENO) != 0;
    std::uint64_t lastShown = ~0ull;
    while (!done->sem.tryAcquireFor(std::chrono::milliseconds(100))) {
      if (SignalStop::signal()) {
        if (lastShown != ~0ull) std::cerr << "\n";
        throw Interrupted();
      }
      const auto p = messenger_.getProgress();
      if (showProgress && p.total > 0 && p.completed != lastShown) {
        lastShown = p.completed;
        std::cerr << base::format("\r%s %3.0f%% (%llu/%llu bytes)", verb, p.fraction * 100.0,
                                  static_cast<unsigned long long>(p.completed),
                                  static_cast<unsigned long long>(p.total))
                  << std::flush;
      }
    }
    if (lastShown != ~0ull) std::cerr << "\n";
    std::lock_guard lock(done->mutex);
    return done->result;
  }

  // Writes the whole file and closes it; a short write or a failing close
  // (a full disk) is an error, reported with the system's reason.
  static void writeOutput(const std::string& path, const Bytes& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_BINARY, 0666);
    if (fd < 0) throw Failed("cannot open " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : EIO;
        ::close(fd);
        throw Failed("cannot write " + path + ": " + std::strerror(error));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw Failed("cannot write " + path + ": " + std::strerror(errno));
  }

  int readFile(const std::string& componentItem, const std::string& fileItem,
               const std::string& out) {
    auto c = component(componentItem);
    auto f = file(*c, fileItem);
    const Result result = transfer("Reading", [&](File::DoneCallback cb) {
      f->read(File::DEFAULT_CHUNK_SIZE, File::DEFAULT_BURST_SIZE, options_.verify, cb);
    });
    if (!result.ok()) throw CommandError(result);
    const auto data = f->data().value_or(Bytes{});
    writeOutput(out, data);
    std::cout << base::format("Read %zu bytes into %s\n", data.size(), out.c_str());
    return 0;
  }

  int writeFile(const std::string& componentItem, const std::string& fileItem,
                const std::string& in) {
    std::ifstream input(in, std::ios::binary);
    if (!input) throw Usage("cannot read " + in);
    const Bytes data((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    auto c = component(componentItem);
    auto f = file(*c, fileItem);
    const Result result =
        transfer(options_.append ? "Appending" : "Writing", [&](File::DoneCallback cb) {
          f->write(data, File::DEFAULT_CHUNK_SIZE, File::DEFAULT_BURST_SIZE, options_.append,
                   options_.verify, cb);
        });
    if (!result.ok()) throw CommandError(result);
    std::cout << base::format("Wrote %zu bytes from %s\n", data.size(), in.c_str());
    return 0;
  }

  int sendCommand(const std::string& text) {
    const int code = *systemCommand(text);
    const Result result = hub().sendCommand(code);
    checkInterrupted();
    if (result == Result::GENERIC_TIMEOUT) throw CommandTimeout();
    const auto name = Protocol::SYSTEM_COMMANDS.find(code);
    std::cout << base::format(
        "Command %d \"%s\": %s\n", code,
        name == Protocol::SYSTEM_COMMANDS.end() ? "" : std::string(name->second).c_str(),
        std::string(result.name()).c_str());
    if (!result.ok()) throw CommandError(result);
    return 0;
  }

  int watch() {
    std::mutex printing;
    hub().setOnFieldsChanged([&](std::uint8_t address, const std::vector<std::uint8_t>& indices) {
      auto c = hub()[address];
      if (!c) return;
      std::lock_guard lock(printing);
      for (auto index : indices) {
        auto f = (*c)[index];
        if (!f) continue;
        const auto s = f->snapshot();
        std::cout << base::format("%s.%s = %s\n", c->name.c_str(), s.name.c_str(),
                                  valueText(s.value).c_str())
                  << std::flush;
      }
    });
    connect();
    std::cout << "Watching telemetry" << std::endl;
    const auto until =
        options_.duration
            ? std::optional(std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(*options_.duration)))
            : std::nullopt;
    while (!SignalStop::signal() && (!until || std::chrono::steady_clock::now() < *until)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    hub().setOnFieldsChanged(nullptr);  // waits for a line being printed
    return 0;
  }

  int stats() {
    connect();
    const auto counters = hub().getMessageCounters();
    std::cout << base::format("Frames received %llu, sent %llu, bad %llu\n",
                              static_cast<unsigned long long>(counters.received),
                              static_cast<unsigned long long>(counters.sent),
                              static_cast<unsigned long long>(counters.errors));
    for (const auto& [id, n] : hub().getMessageStats()) {
      if (n == 0) continue;
      const auto name = Message::nameOf(id);
      std::cout << base::format("  %-32s %llu\n",
                                name ? std::string(*name).c_str() : std::to_string(id).c_str(),
                                static_cast<unsigned long long>(n));
    }
    const auto rates = hub().getMessageRates();
    if (!rates.empty()) {
      std::cout << base::format("Bytes per second: received %llu, sent %llu\n",
                                static_cast<unsigned long long>(rates.front().rx),
                                static_cast<unsigned long long>(rates.front().tx));
    }
    std::cout << base::format("Latency %.3f ms\n", hub().getMessageLatency() * 1000.0);
    return 0;
  }

 private:
  const Options& options_;
  std::shared_ptr<ByteStream> stream_;
  const std::string where_;
  Messenger messenger_;
};

// Holds the Client's Messenger in the SignalStop while the command runs.
class Attached {
 public:
  Attached(SignalStop& stop, Messenger& messenger) : stop_(stop) { stop_.attach(&messenger); }
  ~Attached() { stop_.attach(nullptr); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  SignalStop& stop_;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  setConsoleStream(std::cerr);
  Options options;
  try {
    options = parseArguments(argc, argv);
    if (!options.positional.empty() && options.positional[0] == "diff") {
      if (options.positional.size() != 3) throw Usage("diff takes two files");
      return diffFiles(options.positional[1], options.positional[2]);
    }
    if (options.positional.size() < 2) throw Usage("a connection and a command are needed");
    Client::check(options.positional[1], std::vector<std::string>(options.positional.begin() + 2,
                                                                  options.positional.end()));
  } catch (const Usage& e) {
    std::cerr << "trov: " << e.what() << "\n" << SHORT_USAGE;
    return 2;
  }
  const std::string command = options.positional[1];
  const std::vector<std::string> args(options.positional.begin() + 2, options.positional.end());
  SignalStop stop;
  try {
    const double connectTimeout =
        std::min(MAX_CONNECT_TIME, options.timeout.value_or(Messenger::DEFAULT_TIMEOUT) *
                                       options.retries.value_or(Messenger::DEFAULT_RETRY_COUNT));
    auto link = openStream(options.positional[0], connectTimeout);
    options.cache = usableCache(options.cache);
    Client client(options, std::move(link));
    Attached attached(stop, client.messenger());
    return client.execute(command, args);
  } catch (const Usage& e) {
    std::cerr << "trov: " << e.what() << "\n" << SHORT_USAGE;
    return 2;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "trov: " << command << " failed: " << e.what() << "\n";
    return 1;
  }
}
