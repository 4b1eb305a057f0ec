// The zalt program against the virtual board, paced like a 115200-baud
// serial line (11 520 bytes per second each way) with a 1 ms turnaround
// before every answer. Every figure is one whole program run, from start to
// exit.
//
//  - DumpParameters: `zalt --port P --tr_dump_parameters` with the component
//    description cache warm (a first run fills it). Every Trovlink exchange
//    is request, turnaround, answer, so the wire bound of the run is the
//    bytes the board received and sent ÷ 11 520 plus 1 ms per request the
//    board received (its state file counts them). ratio = bound ÷ elapsed
//    (goal >= 0.93).
//  - Help: `zalt --help`: elapsed time and the child's peak resident memory
//    (goal < 50 ms, < 20 MB).
//  - FullProvisioning: the AP firmware (256 KiB at 115200: reset into the
//    bootloader, 1 s countdown, upload), then the bridge and the ESP32 (1 MiB
//    at 921600: bridge parameters, 1 s countdown, reset, 1 s countdown for a
//    0.5 s boot, write), as two zalt runs on one board (the virtual board
//    stays bridged once it is). Split into the waiting phase (countdowns),
//    the AP phase (fw_write: "Erasing started" to "Written in"), the ESP32
//    phase ("Writing ESP firmware -- ongoing..." to its SUCCESS line) and
//    the rest (sessions, resets). References: zalt-miniloader alone (same
//    markers) against a board in its bootloader, and the whole zalt-esp
//    program against a bare paced ESP32. ap_ratio and esp_ratio are the
//    reference time ÷ zalt's phase (goal: >= 0.9, i.e. within 10%).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "sim/testing/board_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sim::testing::BoardProcess;

constexpr double BYTES_PER_SECOND = 11520.0;
constexpr double TURNAROUND = 0.001;

std::string program(const char* path) { return std::string(ZALT_BIN_DIR) + "/" + path; }

struct Run {
  int status = -1;
  double seconds = 0;
  long maxRssKiB = 0;
  std::string out;
  // Seconds from the start at which each marker first appeared.
  std::map<std::string, double> seen;
};

// Runs a program in `cwd`; notes when each of `markers` first appears in its
// standard output.
Run run(const fs::path& cwd, const std::vector<std::string>& args,
        const std::vector<std::string>& markers = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Run r;
  pid_t pid = -1;
  const auto start = Clock::now();
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t from = r.out.size() > 64 ? r.out.size() - 64 : 0;
    r.out.append(buffer, static_cast<std::size_t>(n));
    for (const auto& m : markers) {
      if (!r.seen.count(m) && r.out.find(m, from) != std::string::npos) r.seen[m] = t;
    }
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.maxRssKiB = usage.ru_maxrss;
  return r;
}

struct Scratch {
  Scratch() {
    dir = fs::temp_directory_path() / ("zalt-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string file(const std::string& name) const { return (dir / name).string(); }
  fs::path dir;
};

rapidjson::Document readState(const std::string& path) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseNanAndInfFlag>(sim::testing::readText(path).c_str());
  return doc;
}

std::vector<std::string> pacedBoard(const Scratch& s, const std::string& state) {
  return {"--baud", "115200",       "--latency", "0.001",   "--boot-time",
          "0.5",    "--erase-time", "0.05",      "--state", s.file(state)};
}

void writeImage(const std::string& path, std::size_t size, bool halfBlank) {
  std::mt19937 rng(7);
  std::string bytes(size, '\xff');
  const std::size_t random = halfBlank ? size / 2 : size;
  for (std::size_t i = 0; i < random; ++i) bytes[i] = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary) << bytes;
}

void DumpParameters(benchmark::State& state) {
  Scratch s;
  {
    BoardProcess warm(pacedBoard(s, "warm.json"));
    run(s.dir, {program("provisioning/zalt"), "--port", warm.port(), "--tr_dump_parameters"});
  }
  for (auto _ : state) {
    BoardProcess board(pacedBoard(s, "board.json"));
    const Run r =
        run(s.dir, {program("provisioning/zalt"), "--port", board.port(), "--tr_dump_parameters"});
    board.stop();
    if (r.status != 0) state.SkipWithError("the dump failed");
    const auto st = readState(s.file("board.json"));
    const auto& link = st["link"];
    const double rx = link["rx_bytes"].GetDouble(), tx = link["tx_bytes"].GetDouble();
    const double requests = link["frames_received"].GetDouble();
    const double bound = (rx + tx) / BYTES_PER_SECOND + requests * TURNAROUND;
    state.SetIterationTime(r.seconds);
    state.counters["elapsed_s"] = r.seconds;
    state.counters["bound_s"] = bound;
    state.counters["ratio"] = bound / r.seconds;
    state.counters["requests"] = requests;
  }
}
BENCHMARK(DumpParameters)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void Help(benchmark::State& state) {
  Scratch s;
  for (auto _ : state) {
    const Run r = run(s.dir, {program("provisioning/zalt"), "--help"});
    if (r.status != 0) state.SkipWithError("--help failed");
    state.SetIterationTime(r.seconds);
    state.counters["elapsed_ms"] = r.seconds * 1000;
    state.counters["peak_MB"] = r.maxRssKiB / 1024.0;
  }
}
BENCHMARK(Help)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

const char* const ERASING = "Erasing started";
const char* const WRITTEN = "Written in";
const char* const ESP_START = "Writing ESP firmware -- ongoing...";
const char* const ESP_DONE = "Writing ESP firmware -- SUCCESS!";
const char* const FW_START = "Writing FW -- ongoing...";
const char* const FW_DONE = "Writing FW -- SUCCESS!";

void FullProvisioning(benchmark::State& state) {
  Scratch s;
  writeImage(s.file("ap.bin"), 256 * 1024, false);
  writeImage(s.file("esp.bin"), 1024 * 1024, true);
  for (auto _ : state) {
    // A reply wait of the bootloader link is 0.1 s; on a loaded machine one
    // may run out. Such a run is tried again (failed_runs counts them).
    int failed = 0;
    Run ap, esp;
    for (; failed < 3; ++failed) {
      BoardProcess board(pacedBoard(s, "board.json"));
      ap = run(s.dir,
               {program("provisioning/zalt"), "--port", board.port(), "--tr_reset_bootloader",
                "--tr_firmware", "ap.bin"},
               {ERASING, WRITTEN, FW_START, FW_DONE});
      if (ap.status != 0 || ap.seen.size() != 4) continue;
      esp = run(s.dir,
                {program("provisioning/zalt"), "--port", board.port(), "--tr_esp_reset_bootloader",
                 "--sys_wait_parameters", "1", "--sys_wait_esp_boot", "1", "--esp_firmware",
                 "esp.bin", "--esp_baudrate", "921600"},
                {ESP_START, ESP_DONE});
      if (esp.status == 0 && esp.seen.size() == 2) break;
    }
    if (failed == 3) {
      state.SkipWithError("the provisioning failed three times");
      break;
    }
    state.counters["failed_runs"] = failed;
    // References, each on a board of its own.
    Run loader;
    for (int attempt = 0; attempt < 3; ++attempt) {
      BoardProcess loaderBoard(pacedBoard(s, "loader.json"));
      run(s.dir,
          {program("provisioning/zalt"), "--port", loaderBoard.port(), "--tr_reset_bootloader"});
      std::this_thread::sleep_for(std::chrono::seconds(1));
      loader = run(s.dir,
                   {program("miniloader/zalt-miniloader"), "--serial", loaderBoard.port(),
                    "--baudrate", "115200", "ap.bin"},
                   {ERASING, WRITTEN});
      if (loader.seen.size() == 2) break;
    }
    BoardProcess espBoard({"--esp-only", "--baud", "115200", "--latency", "0.001"});
    const Run bare =
        run(s.dir, {program("espflash/zalt-esp"), "-p", espBoard.port(), "-b", "921600", "--after",
                    "no_reset", "write_flash", "0x10000", "esp.bin"});
    if (loader.seen.size() != 2 || bare.status != 0) {
      state.SkipWithError("a reference run failed");
      break;
    }
    const double waiting = 1 + 1 + 1;  // the three countdowns
    const double apPhase = ap.seen.at(WRITTEN) - ap.seen.at(ERASING);
    const double espPhase = esp.seen.at(ESP_DONE) - esp.seen.at(ESP_START);
    const double total = ap.seconds + esp.seconds;
    state.SetIterationTime(total);
    state.counters["total_s"] = total;
    state.counters["waiting_s"] = waiting;
    state.counters["ap_s"] = apPhase;
    state.counters["esp_s"] = espPhase;
    state.counters["other_s"] = total - waiting - apPhase - espPhase;
    state.counters["ap_alone_s"] = loader.seen.at(WRITTEN) - loader.seen.at(ERASING);
    state.counters["esp_alone_s"] = bare.seconds;
    state.counters["ap_ratio"] = (loader.seen.at(WRITTEN) - loader.seen.at(ERASING)) / apPhase;
    state.counters["esp_ratio"] = bare.seconds / espPhase;
  }
}
BENCHMARK(FullProvisioning)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
