// The virtual board must never be the bottleneck: with pacing off it answers
// 10 000 REQ_PARAM requests at well over 20 000 requests per second on one
// core. Three figures (items_per_second = requests answered per second):
//   AutopilotDevice     frames fed straight into the autopilot model
//   BoardOverPty/RoundTrip   the real zalt-board over its pseudo-terminal, one
//                       request in flight at a time (includes the host's own
//                       wake-ups)
//   BoardOverPty/Windowed32  the same with 32 requests in flight
// The pty figures also report board_req_per_cpu_s: requests answered per
// CPU-second of the board process (the board's own cost, free of the host's
// wake-up latency).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "proto/wire/message.h"
#include "proto/wire/parser.h"
#include "proto/transport/serial_port.h"
#include "sim/autopilot.h"
#include "sim/board_model.h"
#include "sim/testing/board_process.h"

namespace {

constexpr int REQUESTS = 10000;
constexpr std::size_t ANSWER_SIZE = 43;  // PARAM frame

trov::Bytes reqParamFrame(int number) {
  return trov::Parser::create(trov::Message::REQ_PARAM,
                              trov::Bytes{static_cast<std::uint8_t>(number)});
}

void AutopilotDevice(benchmark::State& state) {
  sim::BoardModel model = sim::defaultModel();
  sim::Autopilot autopilot(model, {});
  std::vector<trov::Bytes> frames;
  for (int i = 0; i < 200; ++i) frames.push_back(reqParamFrame(i));
  auto now = sim::Clock::now();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < REQUESTS; ++i) {
      const auto& f = frames[static_cast<std::size_t>(i) % frames.size()];
      autopilot.receive(f.data(), f.size(), now);
      bytes += autopilot.takeOutput().size();
    }
  }
  if (bytes != static_cast<std::size_t>(state.iterations()) * REQUESTS * ANSWER_SIZE) {
    state.SkipWithError("wrong answer size");
  }
  state.SetItemsProcessed(state.iterations() * REQUESTS);
}
BENCHMARK(AutopilotDevice)->Unit(benchmark::kMillisecond);

// CPU seconds (user + system) the process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BoardOverPty(benchmark::State& state, std::size_t window) {
  sim::testing::BoardProcess board(std::vector<std::string>{});
  trov::SerialPort port(board.port(), 115200);
  std::vector<trov::Bytes> frames;
  for (int i = 0; i < 200; ++i) frames.push_back(reqParamFrame(i));
  std::vector<std::uint8_t> buffer(65536);
  const double cpuBefore = cpuSeconds(board.pid());
  for (auto _ : state) {
    std::size_t sent = 0, received = 0;  // bytes of answers
    while (received < REQUESTS * ANSWER_SIZE) {
      while (sent < REQUESTS && sent * ANSWER_SIZE < received + window * ANSWER_SIZE) {
        port.write(frames[sent % frames.size()]);
        ++sent;
      }
      std::size_t n = port.read(buffer.data(), buffer.size(), std::chrono::milliseconds(1000));
      if (n == 0) {
        state.SkipWithError("the board stopped answering");
        return;
      }
      received += n;
    }
  }
  state.SetItemsProcessed(state.iterations() * REQUESTS);
  // Requests per CPU-second of the board process itself: what one core
  // spent on the board would answer.
  const double cpu = cpuSeconds(board.pid()) - cpuBefore;
  if (cpu > 0)
    state.counters["board_req_per_cpu_s"] =
        static_cast<double>(state.iterations()) * REQUESTS / cpu;
}
BENCHMARK_CAPTURE(BoardOverPty, RoundTrip, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BoardOverPty, Windowed32, 32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
