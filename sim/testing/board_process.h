// Test and benchmark helper: runs zalt-board as a child process.
//
// The constructor starts the program with the given arguments and waits
// (bounded) for its first line, "PORT <path>" (or one per board with
// --count). signal() sends a signal,
// stop() ends it with SIGTERM (SIGKILL after a bounded wait), which makes it
// write its state file; exitStatus() then tells how it ended. run() runs the
// program to its end (for --help and bad command lines) and returns its exit
// status and output; runProgram() does the same for any program.
//
// Header-only. Thread rules: one BoardProcess per thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sim::testing {

inline std::string boardProgram() { return std::string(ZALT_BIN_DIR) + "/sim/zalt-board"; }

class BoardProcess {
 public:
  // `boards`: the PORT lines to wait for (--count).
  explicit BoardProcess(const std::vector<std::string>& args,
                        std::chrono::milliseconds startTimeout = std::chrono::seconds(5),
                        std::size_t boards = 1) {
    start(boardProgram(), args, false);
    while (ports_.size() < boards) {
      std::string line = readLine(out_, startTimeout);
      if (line.rfind("PORT ", 0) != 0) {
        stop();
        throw std::runtime_error("zalt-board did not report its port (got \"" + line + "\")");
      }
      ports_.push_back(line.substr(5));
    }
  }
  ~BoardProcess() { stop(); }
  BoardProcess(const BoardProcess&) = delete;
  BoardProcess& operator=(const BoardProcess&) = delete;

  const std::string& port() const { return ports_.front(); }
  const std::vector<std::string>& ports() const { return ports_; }
  pid_t pid() const { return pid_; }

  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }

  // Ends the board (SIGTERM; SIGKILL after 5 s). Returns the exit status,
  // or -1 when it had to be killed.
  int stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      status_ = waitFor(pid_, std::chrono::seconds(5));
      pid_ = -1;
    }
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
    return status_;
  }

  struct Outcome {
    int status = -1;  // exit status, -1 when killed after the time-out
    std::string out;
    std::string err;
  };
  // Runs zalt-board to its end (at most `timeout`).
  static Outcome run(const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return runProgram(boardProgram(), args, timeout);
  }
  // Runs any program of the build to its end (at most `timeout`; killed
  // after it) and returns its exit status and output. `onOutput`, when
  // given, is called with the standard output so far and the program's pid
  // after every read of it (to signal the program at a given point). With
  // `cwd`, the program runs in that directory.
  using OutputWatcher = std::function<void(const std::string&, pid_t)>;
  static Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout, const OutputWatcher& onOutput) {
    return runProgram(program, args, timeout, std::string(), onOutput);
  }
  static Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5),
                            const std::string& cwd = "", const OutputWatcher& onOutput = {}) {
    BoardProcess p;
    p.start(program, args, true, cwd);
    Outcome o;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
      pollfd fds[2] = {{p.out_, POLLIN, 0}, {p.err_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      char buffer[4096];
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          (i == 0 ? outOpen : errOpen) = false;
        } else {
          (i == 0 ? o.out : o.err).append(buffer, static_cast<std::size_t>(n));
          if (i == 0 && onOutput) onOutput(o.out, p.pid_);
        }
      }
    }
    o.status = waitFor(p.pid_, std::chrono::milliseconds(std::max<long long>(
                                   0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count())));
    p.pid_ = -1;
    ::close(p.err_);
    p.err_ = -1;
    return o;
  }

 private:
  BoardProcess() = default;

  void start(const std::string& program, const std::vector<std::string>& args, bool captureErr,
             const std::string& cwd = "") {
    if (::access(program.c_str(), X_OK) != 0)
      throw std::runtime_error(program + " has not been built");
    int out[2], err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (captureErr && ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      if (captureErr) ::dup2(err[1], STDERR_FILENO);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      std::vector<char*> cargs;
      for (auto& a : argv) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      ::execv(program.c_str(), cargs.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    if (captureErr) {
      ::close(err[1]);
      err_ = err[0];
    }
  }

  static int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::string readLine(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return line;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
      char c;
      if (::read(fd, &c, 1) != 1 || c == '\n') return line;
      line.push_back(c);
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
  std::vector<std::string> ports_;
};

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace sim::testing
