/*
 * Implements the trov commands on top of Client, each taking exactly the arguments its table entry
 * counts. A command prints its results on standard output and reports failure by throwing, for
 * Client::execute to report. diff is the exception: it prints its own trouble and returns 2.
 * commandTable is the one list of commands: find looks them up by name, checkCommand checks
 * arguments before a port is opened, runCommand dispatches and commandSynopses formats the --help
 * text. Commands reading parameter or field lists refuse to present partial data as whole, and
 * Client::shortfall says how much arrived.
 */
#include "proto/trov/commands.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "proto/proto.h"
#include "proto/trov/client.h"
#include "proto/trov/errors.h"
#include "proto/trov/local_files.h"
#include "proto/trov/output.h"
#include "proto/trov/signal_stop.h"

namespace trov::cli {

namespace {

using Args = std::vector<std::string>;

// A parameter file's pairs as a restore would take them (warnings on
// standard error); a file a restore would refuse is trouble.
ParameterPairs readPairs(const std::string& path) {
  // Warnings are printed even when the file is then refused.
  ParameterFileRead read = readParameterFile(path);
  for (const std::string& warning : read.warnings) {
    std::cerr << "trov: warning: " << path << ": " << warning << "\n";
  }
  if (!read.parameters) throw Trouble(read.error);
  return std::move(*read.parameters);
}

// diff's trouble: exit status 2, as diff has it.
int troubled(const Trouble& e) {
  std::cout << std::flush;
  std::cerr << "trov: diff: " << e.what() << "\n";
  return 2;
}

// The number of a parameter given by number (not by name).
std::optional<int> numberOf(const std::string& item) {
  // Only a decimal item is treated as a number, range-checked 0..254 by toInteger; anything else
  // is looked up by name.
  if (parseDecimal(item)) return static_cast<int>(toInteger(item, "parameter number", 0, 254));
  return std::nullopt;
}

int info(Client& client, const Args&) {
  client.connect();
  Hub& hub = client.hub();
  std::cout << protocolLine(hub.version(), hub.model.load());
  for (const auto& c : hub.components()) std::cout << componentLine(*c);
  return 0;
}

// An incomplete list is never printed: it would pass for the whole.
int params(Client& client, const Args&) {
  Hub& hub = client.hub();
  const auto status = hub.getParamList();
  // Checked before completeness, so an interrupted read ends as an interruption and not as a
  // shortfall.
  Client::checkInterrupted();
  if (!status.complete()) throw Failed(client.shortfall(status));
  if (client.options().inf) {
    std::cout << hub.paramToInf();
    return 0;
  }
  for (const auto& [number, p] : hub.parameters()) {
    std::cout << numberedParameterLine(number, p.first, p.second);
  }
  return 0;
}

int get(Client& client, const Args& args) {
  const std::string& item = args[0];
  Hub& hub = client.hub();
  if (auto number = numberOf(item)) {
    // A number needs one request only; an empty answer is a time-out.
    auto p = hub.getParam(*number);
    if (!p) throw CommandTimeout();
    std::cout << parameterLine(p->first, p->second);
    return 0;
  }
  // A name is matched against the whole list; the first parameter with that exact name wins.
  const auto status = hub.getParamList();
  Client::checkInterrupted();
  for (const auto& [number, p] : hub.parameters()) {
    if (p.first == item) {
      std::cout << parameterLine(p.first, p.second);
      return 0;
    }
  }
  // Not among the parameters read: only a whole list says it does not exist.
  if (!status.complete()) {
    throw Failed("could not read the parameter list: " + client.shortfall(status));
  }
  throw IncorrectParameter();
}

int set(Client& client, const Args& args) {
  const std::string& item = args[0];
  const double value = toDouble(args[1], "value");
  const auto number = numberOf(item);
  Hub& hub = client.hub();
  // By number, the name is passed empty; by name, no number is passed. kept is the name and value
  // the device echoed.
  const auto kept = number ? hub.writeParam(value, "", number) : hub.writeParam(value, item);
  // The echo is compared with a tolerance. If the device clamps 1000 to 500, this fails with "the
  // device kept NAME = 500, not 1000".
  if (!Hub::isClose(kept.second, value)) {
    throw Failed(base::format("the device kept %s = %s, not %s", kept.first.c_str(),
                              base::shortestFloat(kept.second).c_str(),
                              base::shortestFloat(value).c_str()));
  }
  std::cout << parameterLine(kept.first, kept.second);
  return 0;
}

int fields(Client& client, const Args& args) {
  auto c = client.component(args[0]);
  client.checkDescribed(*c);
  std::vector<std::shared_ptr<Field>> all;
  {
    // Only the pointers are copied under the lock, so it is not held while each read waits on the
    // device.
    std::lock_guard lock(c->mutex);
    for (const auto& [index, f] : c->fields) all.push_back(f);
  }
  for (const auto& f : all) {
    Client::checkInterrupted();
    std::string current = "-";
    // Fields without the READABLE flag are not read and show "-".
    if (f->snapshot().flags & Field::READABLE) {
      try {
        f->read();
        current = valueText(f->snapshot().value);
      } catch (const CommandError& e) {
        // A field's failure goes into its own line so the listing continues; an interruption still
        // ends it.
        Client::checkInterrupted();
        current = e.value == Result::GENERIC_TIMEOUT ? "no answer" : e.what();
      }
    }
    // substr(1) drops the first character of describeLine before the value is appended.
    std::cout << f->describeLine().substr(1) << ", value " << current << "\n";
  }
  return 0;
}

int readField(Client& client, const Args& args) {
  auto c = client.component(args[0]);
  auto f = client.field(*c, args[1]);
  f->read();
  const auto s = f->snapshot();
  std::cout << valueLine(s.name, valueText(s.value));
  return 0;
}

int writeField(Client& client, const Args& args) {
  auto c = client.component(args[0]);
  auto f = client.field(*c, args[1]);
  const std::string& text = args[2];
  const auto s = f->snapshot();
  // A field with no described type cannot convert text.
  if (!s.type) throw CommandError(Result::FIELD_TYPE_MISMATCH);
  const auto value = Protocol::stringToValue(*s.type, s.size, text);
  // Text that does not parse as the field's type and element count is a usage error naming both.
  if (!value)
    throw Usage("cannot read \"" + text + "\" as " + typeName(s.type) + "[" +
                std::to_string(s.size) + "]");
  try {
    f->write(*value);
  } catch (const ProtocolError& e) {
    throw Usage(std::string("value does not fit the field: ") + e.what());
  }
  // Prints the field's value as its snapshot holds it after the write.
  std::cout << valueLine(s.name, valueText(f->snapshot().value));
  return 0;
}

int files(Client& client, const Args& args) {
  auto c = client.component(args[0]);
  std::vector<std::shared_ptr<File>> all;
  {
    std::lock_guard lock(c->mutex);
    for (const auto& [index, f] : c->files) all.push_back(f);
  }
  // An empty map prints this line only; the loop below then has nothing to do.
  if (all.empty()) std::cout << base::format("Component \"%s\" has no files\n", c->name.c_str());
  for (const auto& f : all) {
    Client::checkInterrupted();
    try {
      const auto info = f->readFileInfo();
      std::cout << fileLine(*f, info->first, info->second);
    } catch (const CommandError& e) {
      Client::checkInterrupted();
      // As in fields, a failing file is reported in its own line and the listing continues.
      std::cout << fileLine(*f, e.value == Result::GENERIC_TIMEOUT ? "no answer" : e.what());
    }
  }
  return 0;
}

int readFile(Client& client, const Args& args) {
  auto c = client.component(args[0]);
  auto f = client.file(*c, args[1]);
  const std::string& out = args[2];
  const Result result = client.transfer("Reading", [&](File::DoneCallback cb) {
    f->read(File::DEFAULT_CHUNK_SIZE, File::DEFAULT_BURST_SIZE, client.options().verify, cb);
  });
  // A failed transfer writes nothing to OUT.
  if (!result.ok()) throw CommandError(result);
  // A successful read without data writes an empty file.
  const auto data = f->data().value_or(Bytes{});
  writeOutput(out, data);
  std::cout << base::format("Read %zu bytes into %s\n", data.size(), out.c_str());
  return 0;
}

int writeFile(Client& client, const Args& args) {
  const std::string& in = args[2];
  // The input file is read before component() connects, so an unreadable file fails without any
  // device traffic.
  std::ifstream input(in, std::ios::binary);
  if (!input) throw Usage("cannot read " + in);
  const Bytes data((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  auto c = client.component(args[0]);
  auto f = client.file(*c, args[1]);
  const Options& options = client.options();
  const Result result =
      client.transfer(options.append ? "Appending" : "Writing", [&](File::DoneCallback cb) {
        f->write(data, File::DEFAULT_CHUNK_SIZE, File::DEFAULT_BURST_SIZE, options.append,
                 options.verify, cb);
      });
  if (!result.ok()) throw CommandError(result);
  std::cout << base::format("Wrote %zu bytes from %s\n", data.size(), in.c_str());
  return 0;
}

void checkSystemCommand(const Args& args) {
  if (!systemCommand(args[0])) {
    throw Usage("unknown system command " + args[0] + " (trov --help lists them)");
  }
}

int sendCommand(Client& client, const Args& args) {
  // The dereference relies on checkSystemCommand having accepted args[0], which happens only
  // through checkCommand.
  const int code = *systemCommand(args[0]);
  const Result result = client.hub().sendCommand(code);
  Client::checkInterrupted();
  // A time-out is thrown without a result line; any other failure prints its line first and then
  // throws.
  if (result == Result::GENERIC_TIMEOUT) throw CommandTimeout();
  std::cout << commandLine(code, result);
  if (!result.ok()) throw CommandError(result);
  return 0;
}

// The fields' new values are printed from the Messenger's thread as they
// come, until a signal or the end of --duration.
int watch(Client& client, const Args&) {
  Hub& hub = client.hub();
  // Keeps lines from concurrent callbacks whole. The callback holds it by reference, so the
  // callback must be cleared before this frame ends.
  std::mutex printing;
  hub.setOnFieldsChanged([&](std::uint8_t address, const std::vector<std::uint8_t>& indices) {
    auto c = hub[address];
    if (!c) return;
    std::lock_guard lock(printing);
    for (auto index : indices) {
      auto f = (*c)[index];
      if (!f) continue;
      const auto s = f->snapshot();
      std::cout << valueLine(c->name + "." + s.name, valueText(s.value)) << std::flush;
    }
  });
  client.connect();
  std::cout << "Watching telemetry" << std::endl;
  const auto& duration = client.options().duration;
  // A duration of 2.5 gives a deadline of now + 2.5 s on the steady clock; with no duration only a
  // signal ends the loop.
  const auto until =
      duration ? std::optional(std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(*duration)))
               : std::nullopt;
  // Polls every 20 ms for a signal or the deadline; the lines are printed from the callback.
  while (!SignalStop::signal() && (!until || std::chrono::steady_clock::now() < *until)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  hub.setOnFieldsChanged(nullptr);  // waits for a line being printed
  return 0;
}

int stats(Client& client, const Args&) {
  client.connect();
  Hub& hub = client.hub();
  const auto counters = hub.getMessageCounters();
  const auto perMessage = hub.getMessageStats();
  const auto rates = hub.getMessageRates();
  std::cout << statsText(counters, perMessage, rates, hub.getMessageLatency());
  return 0;
}

// The file is read first; an incomplete list is trouble, never agreement.
int diffBoard(Client& client, const Args& args) {
  try {
    const ParameterPairs file = readPairs(args[0]);
    const auto status = client.hub().getParamList();
    Client::checkInterrupted();
    if (!status.complete()) {
      throw Trouble("could not read the parameter list: " + client.shortfall(status));
    }
    // printComparison's return value becomes the exit status.
    return printComparison(compareParameters(file, client.hub().parameters()));
  } catch (const Trouble& e) {
    return troubled(e);
  }
}

// One command of the tool: arguments is the exact count checkCommand demands, and run does the
// work.
struct Command {
  const char* name;
  std::size_t arguments;
  // Its lines in --help: the synopsis, and the description's lines.
  const char* synopsis;
  std::vector<const char*> description;
  int (*run)(Client&, const Args&);
  // Checks of the arguments beyond their count, before a port is opened.
  void (*check)(const Args&) = nullptr;
};

// In the order --help lists them.
const std::vector<Command>& commandTable() {
  // Built once on first use; find, checkCommand, runCommand and commandSynopses all read this one
  // table.
  static const std::vector<Command> table = {
      {"info", 0, "info", {"protocol information and the components"}, info},
      {"params", 0, "params [--inf]", {"every parameter (--inf: as inf text)"}, params},
      {"get", 1, "get NAME|NUMBER", {"one parameter"}, get},
      {"set", 2, "set NAME|NUMBER VALUE", {"write a parameter, print the echoed value"}, set},
      {"fields", 1, "fields COMPONENT", {"field descriptions and current values"}, fields},
      {"read-field", 2, "read-field COMPONENT FIELD", {"read one field"}, readField},
      {"write-field",
       3,
       "write-field COMPONENT FIELD VALUE",
       {"write one field (elements separated by blanks)"},
       writeField},
      {"files", 1, "files COMPONENT", {"the component's files"}, files},
      {"read-file",
       3,
       "read-file COMPONENT FILE OUT [--no-verify]",
       {"read a file into OUT (checked by CRC-32)"},
       readFile},
      {"write-file",
       3,
       "write-file COMPONENT FILE IN [--append] [--no-verify]",
       {"write IN into a file"},
       writeFile},
      {"command",
       1,
       "command NAME|CODE",
       {"send a system command (names below)"},
       sendCommand,
       checkSystemCommand},
      {"watch",
       0,
       "watch [--duration SECONDS]",
       {"print telemetry as it arrives (until Ctrl-C)"},
       watch},
      {"stats", 0, "stats", {"link statistics"}, stats},
      {"diff",
       1,
       "diff FILE",
       {"compare the parameters with a parameter file,", "writing nothing: one line per value that",
        "differs (NAME: board B, file F), per name not", "on the board, then a summary"},
       diffBoard},
  };
  return table;
}

const Command& find(const std::string& name) {
  const auto& table = commandTable();
  // Names are matched exactly and case-sensitively.
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
  if (it == table.end()) throw Usage("unknown command " + name);
  return *it;
}

}  // namespace

std::string commandSynopses() {
  // The descriptions start in this column; a longer synopsis has a line
  // of its own.
  constexpr int COLUMN = 39;
  std::string text;
  for (const Command& c : commandTable()) {
    const std::string synopsis = std::string("  ") + c.synopsis;
    // Example: "  info" is 6 characters, so 33 blanks bring its description to column 39. "
    // write-file COMPONENT FILE IN [--append] [--no-verify]" is longer, so its description starts
    // on the next line after 39 blanks.
    text += synopsis.size() < COLUMN ? synopsis + std::string(COLUMN - synopsis.size(), ' ')
                                     : synopsis + "\n" + std::string(COLUMN, ' ');
    bool first = true;
    for (const char* line : c.description) {
      // Every description line after the first is indented to the same column.
      if (!first) text += std::string(COLUMN, ' ');
      text += std::string(line) + "\n";
      first = false;
    }
  }
  return text;
}

void checkCommand(const std::string& command, const std::vector<std::string>& args) {
  const Command& c = find(command);
  // Exactly the table's count is accepted; extra and missing arguments are both usage errors.
  if (args.size() != c.arguments) {
    throw Usage(command + " takes " + std::to_string(c.arguments) + " argument(s)");
  }
  // The extra check runs here only, so runCommand relies on checkCommand having been called first.
  if (c.check) c.check(args);
}

int runCommand(Client& client, const std::string& command, const std::vector<std::string>& args) {
  return find(command).run(client, args);
}

std::optional<int> systemCommand(const std::string& text) {
  if (const auto code = parseDecimal(text)) {
    // Any decimal 0..255 is accepted as a code, whether or not it is among the named commands.
    if (*code < 0 || *code > 255) return std::nullopt;
    return static_cast<int>(*code);
  }
  std::string wanted = text;
  for (auto& c : wanted) {
    // Dashes and underscores become blanks, then the text is compared case-insensitively with each
    // name: "a-b_C" matches "A B c".
    if (c == '-' || c == '_') c = ' ';
  }
  for (const auto& [code, name] : Protocol::SYSTEM_COMMANDS) {
    if (::strcasecmp(std::string(name).c_str(), wanted.c_str()) == 0) return code;
  }
  return std::nullopt;
}

int diffFiles(const std::string& a, const std::string& b) {
  try {
    const ParameterPairs board = readPairs(a);
    // The first file plays the board's side, converted to the board's list form; the second file
    // plays the file's side.
    return printComparison(compareParameters(readPairs(b), asParameterList(board)));
  } catch (const Trouble& e) {
    return troubled(e);
  }
}

}  // namespace trov::cli
