// End-to-end tests of the trov program against the virtual board.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "proto/device_fixture.h"
#include "proto/pty_pair.h"
#include "sim/board_process.h"

// Passed to posix_spawn so the program under test runs with this process's environment.
extern char** environ;

namespace trov {
namespace {

// The trov program's path under ZALT_BIN_DIR.
std::string trovProgram() { return std::string(ZALT_BIN_DIR) + "/proto/trov"; }

struct Outcome {
  int status = -1;  // exit status, -1 when it had to be killed
  std::string out, err;
};

// Runs a program to its end (killed after `timeout`), with its output.
Outcome runProgram(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  int outPipe[2], errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) throw std::runtime_error("pipe");
  // The child gets the pipes' write ends as its standard output and error, and loses the read
  // ends, which only this process reads.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends are closed above, so a read of 0 below means every copy held by the
  // child has closed, usually because it exited.
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  Outcome o;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  bool open[2] = {true, true};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while ((open[0] || open[1]) && std::chrono::steady_clock::now() < deadline) {
    // A closed stream's descriptor is set to -1 so poll ignores it. Both are reset on each pass
    // because open[] may have changed.
    for (int i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i == 0 ? outPipe[0] : errPipe[0]) : -1;
    // Waits at most 50 ms, so the deadline is checked even when the program is silent. A timeout
    // or an error just loops again.
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too: a hung-up pipe still needs a read to deliver its last bytes or its end
      // of file.
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // End of file (0) or an error ends that stream.
      if (n <= 0) {
        open[i] = false;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  // A stream still open at the deadline means the program ran too long. It is killed before
  // waitpid so that the wait cannot hang.
  if (open[0] || open[1]) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  // A killed or signalled program gets -1. Only a normal exit yields its own status, for example 2
  // for bad usage.
  o.status = (open[0] || open[1]) ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return o;
}

class Trov : public ::testing::Test {
 protected:
  // Unless both programs are built, board_ stays null and every test skips in SetUp.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(sim::testing::boardProgram()) || !std::filesystem::exists(trovProgram())) {
      return;
    }
    board_ = std::make_unique<sim::testing::BoardProcess>(std::vector<std::string>{
        "--calibration-time", "0.05", "--boot-time", "0.1", "--telemetry-rate", "20"});
  }
  static void TearDownTestSuite() { board_.reset(); }

  void SetUp() override {
    if (!board_) GTEST_SKIP() << "zalt-board or trov is not built";
  }

  // Each run gets this test's own cache directory and a 0.1 s timeout. The CONNECTION is serial on
  // the board's port unless port names another, followed by the command and its arguments. The
  // process is killed after 8 s.
  Outcome trov(std::vector<std::string> args, const std::string& port = "") {
    std::vector<std::string> full = {trovProgram(), "--cache", (dir_.path / "cache").string(),
                                     "--timeout", "0.1"};
    full.push_back("serial:" + (port.empty() ? board_->port() : port));
    full.insert(full.end(), args.begin(), args.end());
    return runProgram(full, std::chrono::seconds(8));
  }

  std::filesystem::path path(const std::string& name) const { return dir_.path / name; }

  static std::unique_ptr<sim::testing::BoardProcess> board_;
  testing::TempDir dir_;
};

std::unique_ptr<sim::testing::BoardProcess> Trov::board_;

// Reads a whole file as bytes, with no text conversion.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each case runs a fresh trov process against the shared board. Later cases depend on earlier
// ones: read-field expects the 3 that write-field just wrote.
TEST_F(Trov, EverySubCommandOnce) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string expected;  // a piece of standard output (exit 0) or of standard error
  } const cases[] = {
      {{"info"}, 0, "Component 3 \"storage\""},
      {{"params"}, 0, "  0 Sys_board_id = 1402.0\n"},
      {{"params", "--inf"}, 0, "\nSys_board_id=1402.0\n"},
      {{"get", "0"}, 0, "Sys_board_id = 1402.0\n"},
      {{"get", "Sys_board_id"}, 0, "Sys_board_id = 1402.0\n"},
      {{"set", "Sys_log_disarmed", "1"}, 0, "Sys_log_disarmed = 1.0\n"},
      {{"fields", "system"}, 0, "\"log_level\": type uint8"},
      {{"write-field", "system", "log_level", "3"}, 0, "log_level = 3\n"},
      {{"read-field", "system", "log_level"}, 0, "log_level = 3\n"},
      {{"files", "storage"}, 0, "File 1: flags RW"},
      {{"command", "9"}, 0, "Command 9 \"Reset board alignment\": SUCCESS"},
      {{"command", "1"}, 0, "Command 1 \"Start baro calibration\": SUCCESS"},
      {{"watch", "--duration", "0.3"}, 0, "system.uptime = "},
      {{"stats"}, 0, "Frames received"},
  };
  for (const auto& c : cases) {
    const auto o = trov(c.args);
    EXPECT_EQ(o.status, c.status) << c.args[0] << "\n" << o.out << o.err;
    EXPECT_NE(o.out.find(c.expected), std::string::npos) << c.args[0] << "\n" << o.out << o.err;
  }
}

TEST_F(Trov, FileTransfersWithProgressAppendAndVerify) {
  std::string content;
  // 700 varied bytes, so a missing, doubled or misplaced piece shows up in the comparison.
  for (int i = 0; i < 700; ++i) content.push_back(static_cast<char>(i * 13 + 1));
  std::ofstream(path("in.bin"), std::ios::binary) << content;

  auto o = trov({"write-file", "storage", "1", path("in.bin").string()});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Wrote 700 bytes"), std::string::npos);
  // The second write adds the same 700 bytes after the first, so the file read back must be the
  // content twice, 1400 bytes.
  o = trov({"write-file", "storage", "1", path("in.bin").string(), "--append", "--no-verify"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  o = trov({"read-file", "storage", "1", path("out.bin").string()});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(readAll(path("out.bin")), content + content);
  EXPECT_NE(o.out.find("Read 1400 bytes"), std::string::npos);
}

TEST_F(Trov, FailedOperationsExitWithOneAndTheResultName) {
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
  // Each failure must exit with 1 and name its result on standard error.
  for (const auto& c : cases) {
    const auto o = trov(c.args);
    EXPECT_EQ(o.status, 1) << c.args[0] << "\n" << o.out << o.err;
    EXPECT_NE(o.err.find(c.error), std::string::npos) << c.args[0] << "\n" << o.err;
  }
  // A port that cannot be opened, and a device that does not answer.
  auto o = trov({"info"}, "/dev/zalt-no-such-port");
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  // A pty pair with nothing on the other end stands for a device that never answers, so the
  // request times out.
  testing::PtyPair silent;
  o = trov({"info"}, silent.slavePath);
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.err.find("GENERIC_TIMEOUT"), std::string::npos) << o.err;
}

// None of these port paths exist. Each case must still exit 2 with the usage text, which shows
// that usage is checked before anything is opened.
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
  };
  for (const auto& args : cases) {
    const auto o = runProgram(args, std::chrono::seconds(5));
    EXPECT_EQ(o.status, 2) << args.back() << "\n" << o.err;
    EXPECT_NE(o.err.find("usage: trov"), std::string::npos) << o.err;
  }
  // Bad usage can also come from a command's value, and it still exits with 2.
  const auto o = trov({"write-field", "system", "led_color", "1 2"});
  EXPECT_EQ(o.status, 2) << o.err;
}

}  // namespace
}  // namespace trov
