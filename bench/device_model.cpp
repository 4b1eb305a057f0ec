// Device-model throughput over a pseudo-terminal to a scripted autopilot
// that paces its bytes like a 115200-baud serial line (11 520 bytes/s in each
// direction) with a 1 ms turnaround before each answer.
//
//  - ParamList250: Hub::getParamList of 250 parameters. Every exchange is
//    request, turnaround, answer, so the wire bound is the bytes of both
//    directions ÷ 11 520 plus one turnaround per request.
//  - FileRead64K / FileWrite64K: a verified 64 KiB file transfer. The
//    stream runs in both directions at once, so the wire bound is the busier
//    direction's bytes ÷ 11 520 plus, for each exchange that cannot overlap
//    the stream (probes, restart, finalize, the first request), its other
//    direction's bytes and one turnaround.
//
// Each prints elapsed seconds, the bound and ratio = bound ÷ elapsed (1.0 is
// the line's limit; the goal is at least 0.95).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "proto/device/component.h"
#include "proto/device/hub.h"
#include "proto/link/messenger.h"
#include "proto/testing/pty_pair.h"
#include "proto/testing/scripted_device.h"
#include "proto/transport/streams.h"

namespace {

using namespace trov;
using namespace trov::testing;

constexpr double RATE = 11520.0;
constexpr auto TURNAROUND = std::chrono::microseconds(1000);
constexpr double TURNAROUND_S = 0.001;
constexpr std::size_t FILE_SIZE = 64 * 1024;
constexpr std::size_t FRAME = Parser::OVERHEAD;

struct PacedLink {
  explicit PacedLink(ScriptedAutopilot& device)
      : pty(), paced(pty.master, device, RATE, TURNAROUND) {
    stream = std::make_shared<SerialStream>(pty.slavePath, 115200);
    messenger = std::make_unique<Messenger>(stream);
  }
  ~PacedLink() {
    messenger->stop();
    paced.stop();
  }
  PtyPair pty;
  PtyDevice paced;
  std::shared_ptr<SerialStream> stream;
  std::unique_ptr<Messenger> messenger;
};

void report(benchmark::State& state, double elapsed, double bound, std::uint64_t hostBytes,
            std::uint64_t deviceBytes) {
  state.SetIterationTime(elapsed);
  state.counters["elapsed_s"] = elapsed;
  state.counters["bound_s"] = bound;
  state.counters["ratio"] = bound / elapsed;
  state.counters["host_bytes"] = static_cast<double>(hostBytes);
  state.counters["device_bytes"] = static_cast<double>(deviceBytes);
}

void ParamList250(benchmark::State& state) {
  ScriptedAutopilot device;
  for (int i = 0; i < 250; ++i) device.params.emplace_back("Param_" + std::to_string(i), 0.25f * i);
  PacedLink link(device);
  for (auto _ : state) {
    const auto rx0 = link.paced.bytesReceived(), tx0 = link.paced.bytesSent();
    const auto frames0 = link.paced.framesReceived();
    const auto start = std::chrono::steady_clock::now();
    link.messenger->hub->getParamList();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (link.messenger->hub->parameters().size() != 250) state.SkipWithError("list incomplete");
    const auto host = link.paced.bytesReceived() - rx0, dev = link.paced.bytesSent() - tx0;
    const auto requests = link.paced.framesReceived() - frames0;
    report(state, elapsed, static_cast<double>(host + dev) / RATE + requests * TURNAROUND_S, host,
           dev);
  }
}
BENCHMARK(ParamList250)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

std::shared_ptr<File> storageFile(PacedLink& link, std::shared_ptr<Component>& holder) {
  holder = Component::create(*link.messenger, 0);
  holder->readInfo();
  auto f = std::make_shared<File>(*holder, 0);
  std::lock_guard lock(holder->mutex);
  holder->files.put(0, f);
  return f;
}

ScriptedAutopilot& fileDevice(ScriptedAutopilot& device) {
  ScriptedComponent storage;
  storage.name = "storage";
  Bytes content(FILE_SIZE);
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<std::uint8_t>(i * 131 + 7);
  storage.files[0] = ScriptedFile{3, content};
  device.components = {storage};
  return device;
}

void FileRead64K(benchmark::State& state) {
  ScriptedAutopilot device;
  PacedLink link(fileDevice(device));
  std::shared_ptr<Component> holder;
  auto file = storageFile(link, holder);
  for (auto _ : state) {
    const auto rx0 = link.paced.bytesReceived(), tx0 = link.paced.bytesSent();
    const auto start = std::chrono::steady_clock::now();
    file->readImpl(48, 4, true);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!file->data() || file->data()->size() != FILE_SIZE) state.SkipWithError("read incomplete");
    const auto host = link.paced.bytesReceived() - rx0, dev = link.paced.bytesSent() - tx0;
    // Probe (request and answer) and the first read request do not overlap
    // the device's stream: two turnarounds.
    const double probe = (FRAME + 3 + FRAME + 11) / RATE, firstRequest = (FRAME + 9) / RATE;
    const double bound = (dev - (FRAME + 11)) / RATE + probe + firstRequest + 2 * TURNAROUND_S;
    report(state, elapsed, bound, host, dev);
  }
}
BENCHMARK(FileRead64K)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void FileWrite64K(benchmark::State& state) {
  ScriptedAutopilot device;
  PacedLink link(fileDevice(device));
  std::shared_ptr<Component> holder;
  auto file = storageFile(link, holder);
  Bytes data(FILE_SIZE);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 17 + 3);
  for (auto _ : state) {
    const auto rx0 = link.paced.bytesReceived(), tx0 = link.paced.bytesSent();
    const auto start = std::chrono::steady_clock::now();
    file->writeImpl(data, 48, 4, false, true);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto host = link.paced.bytesReceived() - rx0, dev = link.paced.bytesSent() - tx0;
    // Restart, finalize and the verifying probe are whole exchanges; the
    // chunks stream, and only the last acknowledgement trails them.
    const double restart = (FRAME + 6 + FRAME + 7) / RATE, finalize = restart;
    const double probe = (FRAME + 3 + FRAME + 11) / RATE, lastAck = (FRAME + 7) / RATE;
    const double streamed = (host - 2 * (FRAME + 6) - (FRAME + 3)) / RATE;
    const double bound = streamed + restart + finalize + probe + lastAck + 4 * TURNAROUND_S;
    report(state, elapsed, bound, host, dev);
  }
}
BENCHMARK(FileWrite64K)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
