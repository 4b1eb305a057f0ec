// The virtual board must never be the bottleneck: with pacing off it answers
// 10 000 REQ_PARAM requests at well over 20 000 requests per second on one
// core. Three figures (items_per_second = requests answered per second):
//   AutopilotDevice     frames fed straight into the autopilot model
//   BoardPtyRoundTrip   the real zalt-board over its pseudo-terminal, one
//                       request in flight at a time (includes the host's own
//                       wake-ups)
//   BoardPtyWindowed    the same with 32 requests in flight
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

#include "proto/message.h"
#include "proto/parser.h"
#include "proto/serial_port.h"
#include "sim/autopilot.h"
#include "sim/board_model.h"
#include "sim/board_process.h"

namespace {

constexpr int kRequests = 10000;
constexpr std::size_t kAnswerSize = 43;  // PARAM frame

trov::Bytes reqParamFrame(int number) {
  return trov::Parser::create(trov::Message::REQ_PARAM, trov::Bytes{static_cast<std::uint8_t>(number)});
}

void AutopilotDevice(benchmark::State& state) {
  sim::BoardModel model = sim::defaultModel();
  sim::Autopilot autopilot(model, {});
  std::vector<trov::Bytes> frames;
  for (int i = 0; i < 200; ++i) frames.push_back(reqParamFrame(i));
  auto now = sim::Clock::now();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      const auto& f = frames[static_cast<std::size_t>(i) % frames.size()];
      autopilot.receive(f.data(), f.size(), now);
      bytes += autopilot.takeOutput().size();
    }
  }
  if (bytes != static_cast<std::size_t>(state.iterations()) * kRequests * kAnswerSize) {
    state.SkipWithError("wrong answer size");
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(AutopilotDevice)->Unit(benchmark::kMillisecond);

void BoardOverPty(benchmark::State& state, std::size_t window) {
  sim::testing::BoardProcess board(std::vector<std::string>{});
  trov::SerialPort port(board.port(), 115200);
  std::vector<trov::Bytes> frames;
  for (int i = 0; i < 200; ++i) frames.push_back(reqParamFrame(i));
  std::vector<std::uint8_t> buffer(65536);
  for (auto _ : state) {
    std::size_t sent = 0, received = 0;  // bytes of answers
    while (received < kRequests * kAnswerSize) {
      while (sent < kRequests && sent * kAnswerSize < received + window * kAnswerSize) {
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
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK_CAPTURE(BoardOverPty, RoundTrip, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BoardOverPty, Windowed32, 32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
