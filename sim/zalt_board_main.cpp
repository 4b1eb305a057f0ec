// zalt-board: the virtual board on a pseudo-terminal. Prints "PORT <path>"
// as its first line (one line per board with --count N) and serves until
// SIGINT or SIGTERM; SIGUSR1 writes the state files. Options: zalt-board
// --help, or sim/README.md (the option table is sim/command_line.*).
//
// Threads: each board runs on its own thread; the main thread takes the
// signals (blocked everywhere, received with sigwait) and passes them on.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/version.h"
#include "sim/board.h"
#include "sim/command_line.h"

namespace {

using Boards = std::vector<std::unique_ptr<sim::Board>>;

// The signals the main thread waits for; blocked in every thread (the board
// threads inherit the mask), so none interrupts a board.
sigset_t controlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaddset(&set, s);
  return set;
}

std::string boardName(int board, int count) {
  return count > 1 ? "board " + std::to_string(board) + ": " : std::string();
}

// Reads the command line. Returns the exit status when the program ends
// here (a bad command line, --help, --version), none when boards are to run.
std::optional<int> readCommandLine(sim::BoardCommandLine& line, int argc, char** argv) {
  try {
    line.parse(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const sim::OptionError& e) {
    std::cerr << line.usage() << "\nzalt-board: error: " << e.what() << std::endl;
    return 2;
  }
  if (line.showHelp) {
    std::cout << line.help();
    return 0;
  }
  if (line.showVersion) {
    std::cout << "zalt-board " << base::VERSION << "\n";
    return 0;
  }
  return std::nullopt;
}

// Makes every board and opens its port, then prints the PORT lines in board
// order. False (the reason on stderr) when a board cannot start.
bool startBoards(const sim::BoardCommandLine& line, Boards& boards) {
  int board = 0;  // the board being made or opened, for the error message
  try {
    for (board = 1; board <= line.count; ++board) {
      boards.push_back(std::make_unique<sim::Board>(line.modelFor(board), line.optionsFor(board)));
    }
    std::vector<std::string> ports;
    for (board = 1; board <= line.count; ++board) ports.push_back(boards[board - 1]->open());
    for (const auto& port : ports) std::printf("PORT %s\n", port.c_str());
    std::fflush(stdout);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zalt-board: %s%s\n", boardName(board, line.count).c_str(), e.what());
    return false;
  }
}

// Runs every board on its own thread and passes the signals on until SIGINT,
// SIGTERM or SIGHUP. A board that fails stops them all (status 1, as when it
// cannot start).
int serveUntilSignal(Boards& boards, const sigset_t& signals) {
  const int count = static_cast<int>(boards.size());
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int board = 1; board <= count; ++board) {
    threads.emplace_back([&, board] {
      try {
        boards[board - 1]->run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "zalt-board: %s%s\n", boardName(board, count).c_str(), e.what());
        failed = true;
        ::kill(::getpid(), SIGTERM);
      }
    });
  }
  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) continue;
    if (received != SIGUSR1) break;
    for (auto& b : boards) b->requestStateDump();
  }
  for (auto& b : boards) b->requestStop();
  for (auto& t : threads) t.join();
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  sim::BoardCommandLine line;
  if (const auto status = readCommandLine(line, argc, argv)) return *status;

  // Blocked before any board exists: a signal that comes early waits for
  // sigwait instead of ending the program.
  const sigset_t signals = controlSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Boards boards;
  if (!startBoards(line, boards)) return 1;
  return serveUntilSignal(boards, signals);
}
