// End-to-end tests of the trov program against the virtual board.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "proto/testing/device_fixture.h"
#include "proto/testing/pty_pair.h"
#include "sim/testing/board_process.h"

extern char** environ;

namespace trov {
namespace {

// Builds the path from ZALT_BIN_DIR, which the build must define; posix_spawn does not search
// PATH, so callers pass this full path as argv[0].
std::string trovProgram() { return std::string(ZALT_BIN_DIR) + "/proto/trov"; }

// The result of one run: the exit code, or -1 when the child was killed at the deadline or ended
// through a signal. Both output streams are captured whole.
struct Outcome {
  int status = -1;  // exit status, -1 when it had to be killed
  std::string out, err;
};

// A started program: its process and the read ends of its output pipes.
struct Running {
  // Stays -1 until spawnProgram fills it in.
  pid_t pid = -1;
  // These are the parent's read ends of the child's standard output and standard error. collect
  // closes them.
  int out = -1, err = -1;
};

// Starts args[0] with args[1..] as its arguments. Its standard output and standard error go to two
// new pipes, and it inherits this process's environment. The caller gets the pid and both read
// ends, and must hand them to collect, which drains, reaps and closes them.
Running spawnProgram(const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  // Either pipe failing to open stops the test with an exception before anything is started.
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, the write ends become descriptors 1 and 2, so everything the program prints
  // lands in the pipes.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // The child closes its copies of the read ends, so it never holds its own output pipes open for
  // reading.
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);
  std::vector<char*> argv;
  // posix_spawn takes char* const*, hence the const_cast. The strings in args outlive the call, so
  // the pointers stay valid.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] is used as a path, not looked up on PATH. This is why tests that need a changed
  // environment run "/usr/bin/env" as the program.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // Right after this, the parent closes its copies of the write ends. Otherwise the pipes would
  // never report end of file and collect would always wait until its deadline.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return Running{pid, outPipe[0], errPipe[0]};
}

// Collects the program's output until it ends (killed after `timeout`).
Outcome collect(const Running& running, std::chrono::milliseconds timeout) {
  // Reads both pipes at once, so a child that fills one pipe never blocks while the other is being
  // waited on.
  const pid_t pid = running.pid;
  const int outPipe[1] = {running.out}, errPipe[1] = {running.err};
  Outcome o;
  // Each pipe has its own slot: index 0 is standard output and goes to o.out, index 1 is standard
  // error and goes to o.err.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  bool open[2] = {true, true};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The loop ends once both pipes have reached end of file, or the deadline has passed.
  while ((open[0] || open[1]) && std::chrono::steady_clock::now() < deadline) {
    // A pipe that has reached end of file gets fd -1, which poll skips.
    for (int i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i == 0 ? outPipe[0] : errPipe[0]) : -1;
    // The 50 ms poll timeout brings the loop back to the deadline check even while the child
    // prints nothing. A timeout or a poll error just loops again.
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is included so that the final read after the writer closes runs, returns 0 and
      // marks the pipe finished.
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // A return of 0 means end of file; an error is treated the same way and closes the slot.
      if (n <= 0) {
        open[i] = false;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  // A pipe still open here means the deadline passed. The child is killed, then reaped, and its
  // status is forced to -1 whatever the wait reports.
  int status = 0;
  if (open[0] || open[1]) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  // A child that ended through a signal rather than exit() also gives -1.
  o.status = (open[0] || open[1]) ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return o;
}

// Runs a program to its end (killed after `timeout`), with its output.
Outcome runProgram(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  // Spawns the program and collects its output in one call, with one timeout covering the whole
  // run.
  return collect(spawnProgram(args), timeout);
}

// Every test shares one board process, started once for the suite. Tests that need a board with
// other options start their own, and the shared board idles meanwhile.
class Trov : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // If either program is missing, board_ stays null and SetUp skips every test instead of
    // failing it.
    if (!std::filesystem::exists(sim::testing::boardProgram()) ||
        !std::filesystem::exists(trovProgram())) {
      return;
    }
    // The shared board runs with short calibration and boot times and telemetry at 20 per second.
    // Commands against it, such as the calibration start and watch, finish well inside trov's 8 s
    // limit.
    board_ = std::make_unique<sim::testing::BoardProcess>(std::vector<std::string>{
        "--calibration-time", "0.05", "--boot-time", "0.1", "--telemetry-rate", "20"});
  }
  // Dropping the pointer destroys the board process after the last test of the suite.
  static void TearDownTestSuite() { board_.reset(); }

  void SetUp() override {
    if (!board_) GTEST_SKIP() << "zalt-board or trov is not built";
  }

  // Builds a full trov command line. Example: command({"get","0"}) gives trov --cache
  // <scratch>/cache --timeout 0.1 serial:<shared port> get 0. The cache lives in the test's
  // scratch directory, and the connection comes before the sub-command.
  std::vector<std::string> command(std::vector<std::string> args, const std::string& port = "") {
    std::vector<std::string> full = {trovProgram(), "--cache", (dir_.path() / "cache").string(),
                                     "--timeout", "0.1"};
    // An empty port means the shared board. Any other value is used as a serial device path.
    full.push_back("serial:" + (port.empty() ? board_->port() : port));
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }
  Outcome trov(std::vector<std::string> args, const std::string& port = "") {
    // A run still going after 8 s is killed and reports status -1.
    return runProgram(command(std::move(args), port), std::chrono::seconds(8));
  }

  // A board file of `count` parameters P0..P<count-1>, on top of the
  // built-in components.
  std::string smallBoard(int count) {
    // The file name carries the count, so a second call with the same count rewrites the same
    // file.
    const auto file = path("params-" + std::to_string(count) + ".txt");
    std::ofstream out(file);
    // Each line is "P<i> = <i>.5". Example: count 3 gives P0 = 0.5, P1 = 1.5 and P2 = 2.5. The
    // diff test below relies on P5 being 5.5.
    for (int i = 0; i < count; ++i) out << "P" << i << " = " << i << ".5\n";
    return file.string();
  }

  std::filesystem::path path(const std::string& name) const { return dir_.path() / name; }

  // Shared by every test of the suite and defined out of line below. It is null when the programs
  // are not built.
  static std::unique_ptr<sim::testing::BoardProcess> board_;
  // The test's files go under this directory: the description cache, board files, images and
  // outputs.
  base::testing::ScratchDir dir_;
};

std::unique_ptr<sim::testing::BoardProcess> Trov::board_;

// Reads the file as raw bytes. A file that cannot be opened yields an empty string.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The cases run in order against the shared board, and later ones depend on earlier ones. Setting
// index 4 to 0 must name Sys_log_disarmed, which the case before it set to 1. read-field expects
// the 3 that write-field stored.
TEST_F(Trov, EverySubCommandOnce) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string expected;  // a piece of standard output (exit 0) or of standard error
  } const cases[] = {
      {{"info"}, 0, "Component 3 \"storage\""},
      {{"params"}, 0, "  0 Sys_board_id = 1402\n"},
      {{"params", "--inf"}, 0, "\nSys_board_id=1402.0\n"},
      {{"get", "0"}, 0, "Sys_board_id = 1402\n"},
      {{"get", "Sys_board_id"}, 0, "Sys_board_id = 1402\n"},
      {{"set", "Sys_log_disarmed", "1"}, 0, "Sys_log_disarmed = 1\n"},
      {{"set", "4", "0"}, 0, "Sys_log_disarmed = 0\n"},
      {{"fields", "system"}, 0, "\"log_level\": type uint8"},
      {{"write-field", "system", "log_level", "3"}, 0, "log_level = 3\n"},
      {{"read-field", "system", "log_level"}, 0, "log_level = 3\n"},
      {{"files", "storage"}, 0, "File 1: flags RW"},
      {{"files", "system"}, 0, "Component \"system\" has no files\n"},
      {{"command", "9"}, 0, "Command 9 \"Reset board alignment\": SUCCESS"},
      {{"command", "reset-board-alignment"}, 0, "Command 9 \"Reset board alignment\": SUCCESS"},
      {{"command", "Reset board ALIGNMENT"}, 0, "Command 9 \"Reset board alignment\": SUCCESS"},
      {{"command", "1"}, 0, "Command 1 \"Start baro calibration\": SUCCESS"},
      {{"watch", "--duration", "0.3"}, 0, "system.uptime = "},
      {{"stats"}, 0, "Frames received"},
  };
  // Every case here exits 0, so the expected piece is searched for in standard output.
  for (const auto& c : cases) {
    const auto o = trov(c.args);
    EXPECT_EQ(o.status, c.status) << c.args[0] << "\n" << o.out << o.err;
    EXPECT_NE(o.out.find(c.expected), std::string::npos) << c.args[0] << "\n" << o.out << o.err;
  }
}

TEST_F(Trov, FileTransfersWithProgressAppendAndVerify) {
  std::string content;
  // Makes 700 bytes where byte i is i*13+1 cut to a char. Example: i=0 gives 1, i=1 gives 14, and
  // i=20 gives 261, stored as 5.
  for (int i = 0; i < 700; ++i) content.push_back(static_cast<char>(i * 13 + 1));
  std::ofstream(path("in.bin"), std::ios::binary) << content;

  auto o = trov({"write-file", "storage", "1", path("in.bin").string()});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "Wrote 700 bytes from " + path("in.bin").string() + "\n");
  EXPECT_EQ(o.err, "");  // progress only on a terminal
  // The second write adds the same 700 bytes after the first without reading them back. The read
  // that follows must return exactly 1400 bytes: the content twice.
  o = trov({"write-file", "storage", "1", path("in.bin").string(), "--append", "--no-verify"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  o = trov({"read-file", "storage", "1", path("out.bin").string()});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(readAll(path("out.bin")), content + content);
  EXPECT_NE(o.out.find("Read 1400 bytes"), std::string::npos);
}

// Each failure must exit with 1 and name the device's result, such as INCORRECT_PARAMETER, on
// standard error.
TEST_F(Trov, FailedOperationsExitWithOneAndTheResultName) {
  // A 3-byte image for file 0. That case checks only for "failed: " and not for a named result.
  std::ofstream(path("small.bin"), std::ios::binary) << "abc";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } const cases[] = {
      {{"set", "250", "1"}, "INCORRECT_PARAMETER"},
      {{"get", "No_such_parameter"}, "INCORRECT_PARAMETER"},
      {{"fields", "nothing"}, "COMPONENT_NOT_FOUND"},
      {{"read-field", "system", "nothing"}, "FIELD_NOT_FOUND"},
      {{"write-field", "system", "uptime", "5"}, "FIELD_READ_ONLY"},
      {{"read-file", "storage", "7", path("x.bin").string()}, "FILE_NOT_FOUND"},
      {{"write-file", "storage", "0", path("small.bin").string()}, "failed: "},
      {{"command", "2"}, "COMMAND_UNSUPPORTED"},
  };
  for (const auto& c : cases) {
    const auto o = trov(c.args);
    EXPECT_EQ(o.status, 1) << c.args[0] << "\n" << o.out << o.err;
    EXPECT_NE(o.err.find(c.error), std::string::npos) << c.args[0] << "\n" << o.err;
  }
  // A port that cannot be opened, and a device that does not answer.
  auto o = trov({"info"}, "/dev/zalt-no-such-port");
  // A port that cannot be opened is a run-time failure, exit 1, not a usage error.
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  // The slave side of this pseudo-terminal is given to trov, and nothing answers on the master
  // side. Every request therefore times out.
  testing::PtyPair silent;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"info"}, {"get", "3"}, {"command", "9"}, {"fields", "system"}}) {
    o = trov(args, silent.slavePath);
    EXPECT_EQ(o.status, 1) << args[0] << "\n" << o.out << o.err;
    // The message must name the silent port, and standard output must stay empty.
    EXPECT_NE(o.err.find("no answer from the device on " + silent.slavePath), std::string::npos)
        << args[0] << "\n"
        << o.err;
    EXPECT_EQ(o.out, "") << args[0];
  }
}

TEST_F(Trov, HonestMessagesForAClampedValueAHangUpAndAnUnwritableOutput) {
  // The board keeps 14, not the 99 asked for. trov reports the value the device actually kept and
  // exits 1.
  auto o = trov({"set", "Batt_cells", "99"});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.err.find("the device kept Batt_cells = 14, not 99"), std::string::npos) << o.err;

  // /dev/full opens, but every write to it fails with ENOSPC. The read must report that failure
  // and must not claim a "Read" result.
  o = trov({"read-file", "storage", "0", "/dev/full"});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.err.find("cannot write /dev/full: No space left on device"), std::string::npos)
      << o.err;
  EXPECT_EQ(o.out.find("Read "), std::string::npos) << o.out;

  // A board started with --hangup-after. trov must report a disconnect instead of listing
  // parameters or blaming silence.
  sim::testing::BoardProcess unplugged({"--hangup-after", "20"});
  o = trov({"params"}, unplugged.port());
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.err.find("the device on " + unplugged.port() + " disconnected"), std::string::npos)
      << o.err;
}

// Every port below does not exist. Exit 2 with the usage text therefore shows the arguments were
// refused before any port was opened; opening it would have failed with 1.
TEST_F(Trov, BadUsageExitsWithTwoBeforeOpeningAnything) {
  const std::vector<std::vector<std::string>> cases = {
      {trovProgram()},
      {trovProgram(), "serial:/dev/zalt-no-such-port"},
      {trovProgram(), "serial:/dev/zalt-no-such-port", "frob"},
      {trovProgram(), "serial:/dev/zalt-no-such-port", "get"},
      {trovProgram(), "serial:/dev/zalt-no-such-port", "set", "A"},
      {trovProgram(), "--timeout", "x", "serial:/dev/zalt-no-such-port", "info"},
      {trovProgram(), "--bogus", "serial:/dev/zalt-no-such-port", "info"},
      {trovProgram(), "bluetooth:x", "info"},
      {trovProgram(), "tcp:localhost", "info"},
      {trovProgram(), "udp:localhost:99999", "info"},
      {trovProgram(), "--timeout", "1e9", "serial:/dev/zalt-no-such-port", "info"},
      {trovProgram(), "--timeout", "nan", "serial:/dev/zalt-no-such-port", "info"},
      {trovProgram(), "--retries", "1000", "serial:/dev/zalt-no-such-port", "info"},
      {trovProgram(), "--retries", "0", "serial:/dev/zalt-no-such-port", "info"},
      {trovProgram(), "serial:/dev/zalt-no-such-port", "command", "frob"},
      {trovProgram(), "serial:/dev/zalt-no-such-port", "command", "256"},
  };
  for (const auto& args : cases) {
    const auto o = runProgram(args, std::chrono::seconds(5));
    EXPECT_EQ(o.status, 2) << args.back() << "\n" << o.err;
    EXPECT_NE(o.err.find("usage: trov"), std::string::npos) << o.err;
  }
  // A malformed field value against the real board also counts as bad usage.
  const auto o = trov({"write-field", "system", "led_color", "1 2"});
  EXPECT_EQ(o.status, 2) << o.err;
}

// Parameters are 32-bit floats: shown as the shortest text that reads back
// to the same float, while the inf text keeps the exact double.
TEST_F(Trov, ParametersReadAsAPersonWroteThem) {
  // Each line is a parameter name and its value. The values are chosen because none of them is
  // exact as a 32-bit float.
  const auto file = path("floats.txt");
  std::ofstream(file) << "Tiny = 1e-05\nGain = 2.7\nBoard_id = 1402\nTenth = -0.1\n";
  sim::testing::BoardProcess device({"--board", file.string()});
  auto o = trov({"params"}, device.port());
  ASSERT_EQ(o.status, 0) << o.err;
  // The plain listing shows the shortest text that reads back to the same float. Example: the
  // float nearest 2.7 prints as 2.7.
  EXPECT_EQ(o.out, "  0 Tiny = 1e-05\n  1 Gain = 2.7\n  2 Board_id = 1402\n  3 Tenth = -0.1\n");
  o = trov({"params", "--inf"}, device.port());
  ASSERT_EQ(o.status, 0) << o.err;
  // The --inf form is ordered by name and prints the float's exact double. Example: 2.7 becomes
  // 2.700000047683716, and 1e-05 becomes 9.999999747378752e-06.
  EXPECT_NE(o.out.find("\nBoard_id=1402.0\nGain=2.700000047683716\n"
                       "Tenth=-0.10000000149011612\nTiny=9.999999747378752e-06\n"),
            std::string::npos)
      << o.out;
  // Index 1 is Gain, and the echo shows 0.1 in its shortest form.
  o = trov({"set", "1", "0.1"}, device.port());
  EXPECT_EQ(o.out, "Gain = 0.1\n") << o.err;
}

// trov diff A B: two parameter files, A standing where a board would; the
// exit status says as diff's does whether they agree (0), differ (1), or
// could not be compared (2).
TEST_F(Trov, DiffComparesTwoParameterFiles) {
  struct Case {
    const char* label;
    const char* a;  // nullptr: no such file
    const char* b;
    int status;
    std::string out;    // the whole of standard output
    std::string error;  // a piece of standard error
  } const cases[] = {
      {"equal as floats (the later line of a name wins)", "Gain=0.1\nSerial=16777216\nGain=2\n",
       "Serial = 16777217\nGain=2.0\n", 0,
       "2 in file, 0 differ, 2 unchanged, 0 not on the board, 0 only on the board\n", ""},
      {"one float step apart", "Gain=1.5\nK=4\n", "K=4\nGain=1.5000001\n", 1,
       "Gain: board 1.5, file 1.5000001\n2 in file, 1 differ, 1 unchanged, 0 not on the board, 0 "
       "only on the board\n",
       ""},
      {"a name only the second has", "Gain=1\n", "Gain=1\nExtra=2\n", 1,
       "Extra: not on the board\n2 in file, 0 differ, 1 unchanged, 1 not on the board, 0 only on "
       "the board\n",
       ""},
      {"a name only the first has", "Gain=1\nOnly_a=3\n", "Gain=1\n", 0,
       "1 in file, 0 differ, 1 unchanged, 0 not on the board, 1 only on the board\n", ""},
      {"a missing file", nullptr, "Gain=1\n", 2, "", "no such file"},
      {"a value no board can hold", "Gain=1\n", "Gain=1e999\n", 2, "", "too large"},
      {"no name=value line", "Gain=1\n", "just words\n", 2, "", "no name=value lines"},
      {"the writer's nan and infinities", "Unset=nan\nLow=-inf\nHigh=inf\n",
       "High=inf\r\nLow = -inf \r\nUnset=nan\r\nnote = word\r\n", 0,
       "3 in file, 0 differ, 3 unchanged, 0 not on the board, 0 only on the board\n", ""},
      {"nan is no number", "Unset=nan\nLow=-inf\n", "Unset=0\nLow=-3.4e38\n", 1,
       "Unset: board nan, file 0\nLow: board -inf, file -3.4e+38\n2 in file, 2 differ, 0 "
       "unchanged, 0 not on the board, 0 only on the board\n",
       ""},
  };
  // In the first case the later Gain=2 replaces Gain=0.1. The two Serial values, 16777216 and
  // 16777217, are both 2^24 as 32-bit floats, since a float holds 24 significant bits. Both names
  // are therefore unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto a = path("a.properties"), b = path("b.properties");
    // a.properties is removed first, so the nullptr case finds no file. b.properties is rewritten
    // for every case.
    std::filesystem::remove(a);
    if (c.a) std::ofstream(a) << c.a;
    std::ofstream(b) << c.b;
    const auto o =
        runProgram({trovProgram(), "diff", a.string(), b.string()}, std::chrono::seconds(5));
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    EXPECT_EQ(o.out, c.out) << o.err;
    // An empty expected error is found at position 0, so the cases that succeed put no limit on
    // standard error.
    EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
  }
  // A value the reader refuses, in either file, is trouble naming its line.
  for (const std::string value : {"0,5", "0.75.5", ".5", "+0.5", "-.5", "\u22120.5"}) {
    // Each refused value is tried in each file, with the other file holding an accepted -0.5. The
    // refusal must be the same whichever side it is on.
    for (const bool inFirst : {false, true}) {
      SCOPED_TRACE(value + (inFirst ? " in the first file" : " in the second file"));
      const std::string refused = "Gain=1\nK=" + value + "\n";
      const std::string fine = "Gain=1\nK=-0.5\n";
      std::ofstream(path("a.properties")) << (inFirst ? refused : fine);
      std::ofstream(path("b.properties")) << (inFirst ? fine : refused);
      const auto o = runProgram(
          {trovProgram(), "diff", path("a.properties").string(), path("b.properties").string()},
          std::chrono::seconds(5));
      EXPECT_EQ(o.status, 2) << o.out << o.err;
      EXPECT_EQ(o.out, "") << o.err;
      EXPECT_NE(o.err.find("line 2: the value of K, \"" + value + "\", is not a decimal number"),
                std::string::npos)
          << o.err;
    }
  }
  // diff takes exactly two files. Zero, one or three files give the usage text and exit 2.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{trovProgram(), "diff"},
                                             {trovProgram(), "diff", "x"},
                                             {trovProgram(), "diff", "x", "y", "z"}}) {
    const auto o = runProgram(args, std::chrono::seconds(5));
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find("usage: trov"), std::string::npos) << o.err;
  }
}

// trov CONNECTION diff FILE reads the board's list and writes nothing.
TEST_F(Trov, DiffComparesAFileWithTheBoard) {
  const auto board = path("diff-board.txt");
  // Each line holds a name, a value and two more numbers. Serial also carries "int".
  std::ofstream(board) << "Gain = 1.5 0 10\nSerial = 16777216 0 1e9 int\n";
  const auto file = path("diff.properties");
  std::ofstream(file) << "Serial=16777217\nGain=2.5\nNope=1\n";
  const auto state = path("diff-board.json");
  {
    // The scope ends the device process, which writes the state file read below.
    sim::testing::BoardProcess device({"--board", board.string(), "--state", state.string()});
    const auto o = trov({"diff", file.string()}, device.port());
    // Gain differs, Serial counts as unchanged because it is equal as a float, and Nope is unknown
    // to the board. The totals are 1 differ, 1 unchanged and 1 not on the board, which gives exit
    // 1.
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out,
              "Gain: board 1.5, file 2.5\nNope: not on the board\n"
              "3 in file, 1 differ, 1 unchanged, 1 not on the board, 0 only on the board\n")
        << o.err;
    // Opening the file again truncates it, so this is now the whole file. Both values equal the
    // board's, so the diff exits 0.
    std::ofstream(file) << "Serial=16777216\nGain=1.5\n";
    const auto same = trov({"diff", file.string()}, device.port());
    EXPECT_EQ(same.status, 0) << same.out << same.err;
  }
  // Nothing was written: the board still holds its values.
  rapidjson::Document saved;
  saved.Parse(readAll(state).c_str());
  ASSERT_FALSE(saved.HasParseError());
  std::map<std::string, double> values;
  for (const auto& p : saved["parameters"].GetArray()) {
    values[p["name"].GetString()] = p["value"].GetDouble();
  }
  // Both diffs left the board's values as they were.
  EXPECT_EQ(values, (std::map<std::string, double>{{"Gain", 1.5}, {"Serial", 16777216.0}}));

  // A list cut short is trouble, never agreement, although the file's name
  // was among the parameters read.
  sim::testing::BoardProcess cut({"--board", smallBoard(20), "--silent-after", "11"});
  // The board answers the count and ten parameters before going silent, so P5 (5.5) is read before
  // the silence. The diff must still end with exit 2, because the list is incomplete.
  std::ofstream(file) << "P5=5.5\n";
  const auto o = trov({"--retries", "2", "diff", file.string()}, cut.port());
  EXPECT_EQ(o.status, 2) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("read 10 of 20 parameters"), std::string::npos) << o.err;
}

// Standard output holds the command's results alone: the library's console
// lines go to standard error, so a backup taken with a redirection is
// never a port message.
TEST_F(Trov, StandardOutputHoldsOnlyTheResults) {
  // The library's message and trov's own error both go to standard error, leaving standard output
  // empty.
  auto o = trov({"params", "--inf"}, "/dev/zalt-no-such-port");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("Could not open serial port /dev/zalt-no-such-port\n"), std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("trov: params failed: "), std::string::npos) << o.err;

  // A UDP port that another socket holds.
  const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 on any address lets the system choose a free port, and getsockname reads
  // back which one. trov is then pointed at that port while this socket holds it.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  socklen_t size = sizeof local;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&local), &size);
  o = runProgram({trovProgram(), "udp:127.0.0.1:" + std::to_string(ntohs(local.sin_port)), "info"},
                 std::chrono::seconds(8));
  ::close(held);
  // The held port makes the connection fail: exit 1, with the library's message on standard error.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("Network connection failed\n"), std::string::npos) << o.err;
}

// Without --cache the descriptions go to $XDG_CACHE_HOME/zalt (or
// ~/.cache/zalt); a cache that cannot be written is a warning, and the
// command still runs.
TEST_F(Trov, DescriptionCacheInTheUsersCacheDirectory) {
  const auto xdg = path("xdg");
  // env sets XDG_CACHE_HOME for trov alone. With no --cache option, the descriptions must land
  // under <xdg>/zalt, five .json files in all.
  auto o = runProgram({"/usr/bin/env", "XDG_CACHE_HOME=" + xdg.string(), trovProgram(), "--timeout",
                       "0.1", "serial:" + board_->port(), "info"},
                      std::chrono::seconds(8));
  ASSERT_EQ(o.status, 0) << o.err;
  std::size_t cached = 0;
  for (const auto& entry : std::filesystem::directory_iterator(xdg / "zalt")) {
    cached += entry.path().extension() == ".json";
  }
  EXPECT_EQ(cached, 5u);
  // With XDG_CACHE_HOME removed and HOME moved to the scratch directory, the cache directory is
  // created at ~/.cache/zalt.
  o = runProgram({"/usr/bin/env", "-u", "XDG_CACHE_HOME", "HOME=" + path("home").string(),
                  trovProgram(), "--timeout", "0.1", "serial:" + board_->port(), "info"},
                 std::chrono::seconds(8));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(std::filesystem::is_directory(path("home") / ".cache" / "zalt"));

  // A regular file where the directory should be: not even root can write.
  std::ofstream(path("blocker")) << "x";
  // In both cases the cache directory would have to sit under a regular file, so creating it fails
  // whatever the permissions. The command still prints its result and exits 0, with a warning
  // naming the path.
  const std::vector<std::vector<std::string>> unwritable = {
      {"/usr/bin/env", "XDG_CACHE_HOME=" + path("blocker").string(), trovProgram(), "--timeout",
       "0.1", "serial:" + board_->port(), "info"},
      {trovProgram(), "--cache", (path("blocker") / "cache").string(), "--timeout", "0.1",
       "serial:" + board_->port(), "info"},
  };
  for (const auto& args : unwritable) {
    o = runProgram(args, std::chrono::seconds(8));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("Component 3 \"storage\""), std::string::npos) << o.out;
    EXPECT_NE(
        o.err.find("trov: warning: cannot write the description cache " + path("blocker").string()),
        std::string::npos)
        << o.err;
  }
}

// Transfer progress is for a person: on standard error when that is a
// terminal (and then never on standard output), nowhere otherwise (the
// transfer test above runs on pipes).
TEST_F(Trov, TransferProgressOnATerminal) {
  // At 19200 baud the transfer lasts long enough for progress to be shown.
  sim::testing::BoardProcess slow({"--baud", "19200"});  // the 3 KB log takes over a second
  testing::PtyPair terminal;
  int outPipe[2];
  ASSERT_EQ(::pipe(outPipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output goes to a pipe and standard error to the pseudo-terminal's slave side.
  // Progress should therefore appear only on the terminal.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, terminal.slaveFd, 2);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  const std::vector<std::string> args = {
      trovProgram(), "--no-cache", "serial:" + slow.port(), "read-file",
      "storage",     "0",          path("log.txt").string()};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  std::string out, shown;
  char buffer[4096];
  // Reads standard output until end of file, which comes when the child exits, since the parent
  // closed its write end. The child is reaped only after that.
  for (ssize_t n; (n = ::read(outPipe[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(outPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Drains what the program wrote to the terminal, stopping once the master side has been quiet
  // for 200 ms.
  for (;;) {
    pollfd fd{terminal.master, POLLIN, 0};
    if (::poll(&fd, 1, 200) <= 0) break;
    const ssize_t n = ::read(terminal.master, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << shown;
  // Standard output must begin with the result line and hold no progress text.
  EXPECT_EQ(out.rfind("Read ", 0), 0u) << out;
  EXPECT_EQ(out.find("Reading"), std::string::npos) << out;
  // Progress lines start with a carriage return, so each one overwrites the previous one on the
  // terminal.
  EXPECT_NE(shown.find("\rReading "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" bytes)"), std::string::npos) << shown;
}

// The board's UDP link as sim/README.md shows it: the board on 127.0.0.2,
// trov on the same port number of every local address.
TEST_F(Trov, TalksToTheBoardOverUdp) {
  // Derives the port from the pid, within 20000..39999, so concurrent runs are unlikely to
  // collide. Example: pid 123456 gives 20000 + 3456 = 23456.
  const std::string port = std::to_string(20000 + ::getpid() % 20000);
  sim::testing::BoardProcess device({"--udp", port, "--udp-bind", "127.0.0.2"});
  const auto o =
      runProgram({trovProgram(), "--no-cache", "udp:127.0.0.2:" + port, "get", "Sys_board_id"},
                 std::chrono::seconds(8));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Sys_board_id = 1402\n");
}

// The tests below use boards of their own; the shared board idles meanwhile.

// A parameter list that is not whole never passes for one: nothing is
// printed and the exit status says it failed.
TEST_F(Trov, ParamListThatIsNotWholeFailsNamingHowMuchWasRead) {
  // Every case starts its own board from this 20-parameter file, plus the case's options.
  const std::string board = smallBoard(20);
  struct Case {
    const char* what;
    std::vector<std::string> boardArgs;
    std::vector<std::string> args;
    std::string error;  // empty: the whole list, exit 0
  } const cases[] = {
      {"silent after the count and ten parameters",
       {"--silent-after", "11"},
       {"--retries", "2", "params"},
       "read 10 of 20 parameters; no answer from the device on "},
      {"the backup form",
       {"--silent-after", "11"},
       {"--retries", "2", "params", "--inf"},
       "read 10 of 20 parameters"},
      {"a name after the silence",
       {"--silent-after", "11"},
       {"--retries", "2", "get", "P15"},
       "could not read the parameter list: read 10 of 20 parameters"},
      {"a name before the silence is read",
       {"--silent-after", "11"},
       {"--retries", "2", "get", "P5"},
       ""},
      {"bytes lost both ways, seed 1",
       {"--drop-rate", "0.01", "--corrupt-rate", "0.01"},
       {"params"},
       "?"},
      {"bytes lost both ways, seed 2",
       {"--drop-rate", "0.01", "--corrupt-rate", "0.01", "--seed", "2"},
       {"params"},
       "?"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> boardArgs = {"--board", board};
    boardArgs.insert(boardArgs.end(), c.boardArgs.begin(), c.boardArgs.end());
    sim::testing::BoardProcess device(boardArgs);
    const auto o = trov(c.args, device.port());
    // With random byte loss the outcome depends on the seed. Either all 20 lines print with exit
    // 0, or trov exits 1 and says how many of the 20 it read.
    if (c.error == "?") {  // either the whole list or a failure that says how much was read
      if (o.status == 0) {
        // The listing prints one line per parameter, so a whole list has 20 newlines.
        EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 20) << c.what << "\n" << o.out;
      } else {
        EXPECT_EQ(o.status, 1) << c.what << "\n" << o.err;
        EXPECT_NE(o.err.find(" of 20 parameters"), std::string::npos) << c.what << "\n" << o.err;
      }
    } else if (c.error.empty()) {
      EXPECT_EQ(o.status, 0) << c.what << "\n" << o.err;
    } else {
      EXPECT_EQ(o.status, 1) << c.what << "\n" << o.err;
      EXPECT_NE(o.err.find(c.error), std::string::npos) << c.what << "\n" << o.err;
      // A list that is not whole prints nothing, so a partial listing can never pass for a backup.
      EXPECT_EQ(o.out, "") << c.what;
    }
  }
}

TEST_F(Trov, BoardInItsBootloaderHasNoParameterList) {
  sim::testing::BoardProcess device({"--boot-time", "0.1"});
  // Command 19 must succeed. 300 ms later, past the board's 0.1 s boot time, none of the parameter
  // requests below are answered.
  auto o = trov({"command", "19"}, device.port());
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"params"}, {"params", "--inf"}, {"get", "Sys_board_id"}}) {
    o = trov(args, device.port());
    EXPECT_EQ(o.status, 1) << args[0] << "\n" << o.out << o.err;
    EXPECT_EQ(o.out, "") << args[0];
    EXPECT_NE(o.err.find("no answer from the device on " + device.port()), std::string::npos)
        << o.err;
  }
}

// SIGINT and SIGTERM end every command promptly, with 128 + the signal.
TEST_F(Trov, SignalsEndEveryCommandPromptly) {
  // A 60 s calibration time keeps command 3 running when the signal arrives. Telemetry keeps watch
  // busy.
  sim::testing::BoardProcess slow({"--calibration-time", "60", "--telemetry-rate", "20"});
  testing::PtyPair silent;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string port;
    int signal;
  } const cases[] = {
      {"a parameter list from a silent device",
       {"--timeout", "5", "params"},
       silent.slavePath,
       SIGINT},
      {"a calibration that takes a minute", {"command", "3"}, slow.port(), SIGTERM},
      {"telemetry", {"watch"}, slow.port(), SIGINT},
  };
  for (const auto& c : cases) {
    const auto running = spawnProgram(command(c.args, c.port));
    // For the silent port the signal waits until trov's first request bytes reach the master side,
    // which proves trov is waiting for an answer. The other cases wait a fixed 1.5 s.
    if (c.port == silent.slavePath) {
      silent.readMaster(64, std::chrono::seconds(10));  // the first request is out
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    ::kill(running.pid, c.signal);
    const auto o = collect(running, std::chrono::seconds(20));
    // Example: SIGINT (2) gives 130 and SIGTERM (15) gives 143. A program that ignores the signal
    // is killed after 20 s, reports -1 and fails.
    EXPECT_EQ(o.status, 128 + c.signal) << c.what << "\n" << o.out << o.err;
    EXPECT_NE(o.err.find("trov: interrupted"), std::string::npos) << c.what << "\n" << o.err;
  }
}

}  // namespace
}  // namespace trov
