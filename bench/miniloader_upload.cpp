// Firmware upload over the bootloader link against the virtual board, paced
// at 115200 baud (11 520 bytes per second each way) with a 1 ms turnaround
// before every reply.
//
// The upload is stop-and-wait: each 48-byte chunk travels in a 59-byte frame
// and waits for its 6-byte reply, so no uploader can beat
//   bound = sum over requests of (request bytes + 6) / 11520 s + 1 ms.
// Figures (one iteration, manual time = the image writer's own time, from
// write-restart to the write-finalize reply):
//   bytes_per_second   image bytes uploaded per second
//   bound_per_second   the stop-and-wait bound
//   ratio_to_bound     bytes_per_second / bound_per_second (goal >= 0.95)
// BareClient/65536 is a reference for reading the figure on a busy machine:
// the same exchanges from a client with no receiver, no reply wait and no
// one-byte reads (write the frame, read exactly 6 bytes). Its ratio is what
// the board and the machine allow at that moment; Upload's ratio below it
// is the firmware writer's own cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "miniloader/firmware_writer.h"
#include "miniloader/flasher.h"
#include "miniloader/serial_stream.h"
#include "proto/transport/serial_port.h"
#include "sim/testing/board_process.h"

namespace {

constexpr int BAUD = 115200;
constexpr double BYTES_PER_SECOND = BAUD / 10.0;
constexpr double TURNAROUND = 0.001;
constexpr std::size_t REPLY_BYTES = 6;

double stopAndWaitBound(std::size_t imageSize) {
  auto exchange = [](std::size_t requestBytes) {
    return static_cast<double>(requestBytes + REPLY_BYTES) / BYTES_PER_SECOND + TURNAROUND;
  };
  const std::size_t emptyWrite = miniloader::makeWrite(0).size();  // 11 bytes
  double seconds = 2 * exchange(emptyWrite);                       // write-restart, finalize
  for (std::size_t p = 0; p < imageSize; p += miniloader::CHUNK_SIZE) {
    seconds += exchange(emptyWrite + std::min(miniloader::CHUNK_SIZE, imageSize - p));
  }
  return seconds;
}

sim::testing::BoardProcess startBoard() {
  return sim::testing::BoardProcess({"--baud", std::to_string(BAUD), "--latency", "0.001",
                                     "--boot-time", "0.05", "--erase-time", "0.05"});
}

trov::Bytes makeImage(std::size_t size) {
  trov::Bytes image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return image;
}

void report(benchmark::State& state, std::size_t size, double seconds) {
  const double rate = static_cast<double>(size) / seconds;
  const double bound = static_cast<double>(size) / stopAndWaitBound(size);
  state.counters["bytes_per_second"] = rate;
  state.counters["bound_per_second"] = bound;
  state.counters["ratio_to_bound"] = rate / bound;
}

void Upload(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const trov::Bytes image = makeImage(size);
  double seconds = 0;
  for (auto _ : state) {
    auto board = startBoard();
    std::ostringstream console;
    miniloader::SerialStream stream(board.port(), BAUD, console);
    stream.write(miniloader::bootloaderRestartFrame());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    miniloader::drainInput(stream);
    miniloader::Parser parser;
    miniloader::WriterSettings settings;
    settings.console = &console;
    // A board process descheduled on a busy machine must not end the
    // measurement; the wait's length does not change answered exchanges.
    settings.replyTimeout = 1.0;
    if (!miniloader::erase(stream, parser, settings)) {
      state.SkipWithError("erase failed");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool ok = miniloader::writeImage(stream, parser, image, miniloader::CHUNK_SIZE, settings);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      const std::string out = console.str();
      const std::string tail = out.substr(out.size() > 120 ? out.size() - 120 : 0);
      state.SkipWithError(("upload failed: " + tail).c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  report(state, size, seconds);
}

void BareClient(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const trov::Bytes image = makeImage(size);
  const auto timeout = std::chrono::milliseconds(500);
  double seconds = 0;
  for (auto _ : state) {
    auto board = startBoard();
    trov::SerialPort port(board.port(), BAUD);
    port.write(miniloader::bootloaderRestartFrame());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    port.flushInput();
    port.write(miniloader::makeErase());
    if (port.readExact(REPLY_BYTES, std::chrono::seconds(2)).size() != REPLY_BYTES) {
      state.SkipWithError("erase failed");
      return;
    }
    auto exchange = [&](const trov::Bytes& request) {
      port.write(request);
      return port.readExact(REPLY_BYTES, timeout).size() == REPLY_BYTES;
    };
    const auto start = std::chrono::steady_clock::now();
    bool ok = exchange(miniloader::makeWrite(0));
    for (std::size_t p = 0; ok && p < size; p += miniloader::CHUNK_SIZE) {
      const std::size_t n = std::min(miniloader::CHUNK_SIZE, size - p);
      ok = exchange(miniloader::makeWrite(static_cast<std::uint32_t>(p),
                                          std::span<const std::uint8_t>(image).subspan(p, n)));
    }
    ok = ok && exchange(miniloader::makeWrite(static_cast<std::uint32_t>(size)));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("upload failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  report(state, size, seconds);
}

BENCHMARK(Upload)->Arg(256 * 1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BareClient)->Arg(64 * 1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
