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
// progress), after which the command unwinds and the port is closed
// (signal_stop.h).
//
// The parts: options.h (the command line and --help), connection.h (the
// CONNECTION argument), commands.h (the commands, in one table), client.h
// (what the commands share), output.h (the lines they print).
#include <algorithm>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "proto/proto.h"
#include "proto/trov/client.h"
#include "proto/trov/commands.h"
#include "proto/trov/connection.h"
#include "proto/trov/errors.h"
#include "proto/trov/options.h"
#include "proto/trov/signal_stop.h"

using namespace trov;
using namespace trov::cli;

int main(int argc, char** argv) {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  setConsoleStream(std::cerr);
  Options options;
  std::string command;
  std::vector<std::string> args;
  try {
    options = parseArguments(argc, argv);
    if (!options.positional.empty() && options.positional[0] == "diff") {
      if (options.positional.size() != 3) throw Usage("diff takes two files");
      return diffFiles(options.positional[1], options.positional[2]);
    }
    if (options.positional.size() < 2) throw Usage("a connection and a command are needed");
    command = options.positional[1];
    args.assign(options.positional.begin() + 2, options.positional.end());
    checkCommand(command, args);
  } catch (const Usage& e) {
    std::cerr << "trov: " << e.what() << "\n" << SHORT_USAGE;
    return 2;
  }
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
