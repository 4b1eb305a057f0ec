// Writing a 1 MiB application image through the ESP32 ROM loader at
// 921 600 baud, against the virtual board paced at the line rate with a
// 1 ms turnaround.
//
// Prints the effective throughput (image bytes over the data phase) and its
// ratio to the bound: the SLIP-framed compressed data packets at the line
// rate (10 bits per byte) plus one turnaround per 1 KiB block.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "espflash/espflash.h"
#include "sim/testing/board_process.h"

namespace {

constexpr int BAUD = 921600;
constexpr double TURNAROUND = 0.001;

// Mostly code-like structure (instruction words from a small set with
// small operands) and a fifth random bytes, in 64-byte runs: about 2:1.
std::vector<std::uint8_t> applicationImage(std::size_t size) {
  std::mt19937 rng(2024);
  std::vector<std::uint8_t> image;
  image.reserve(size);
  static const std::uint8_t OPS[][3] = {{0x12, 0xc1, 0xf0}, {0x09, 0x31, 0x00}, {0x0d, 0xf0, 0x00},
                                        {0x22, 0xa0, 0x00}, {0x1c, 0x02, 0x00}, {0x65, 0x00, 0x00},
                                        {0x81, 0x00, 0x00}, {0xe0, 0x08, 0x00}};
  while (image.size() < size) {
    const bool random = rng() % 100 < 20;
    for (int i = 0; i < 64 && image.size() < size; ++i) {
      if (random) {
        image.push_back(static_cast<std::uint8_t>(rng()));
      } else {
        const auto& op = OPS[rng() % 8];
        image.push_back(op[0]);
        image.push_back(static_cast<std::uint8_t>(op[1] | (rng() % 4)));
        image.push_back(static_cast<std::uint8_t>(op[2] + (rng() % 2) * 0x10));
        i += 2;
      }
    }
  }
  image.resize(size);
  return image;
}

void BM_EspWriteApplication(benchmark::State& state) {
  const std::vector<std::uint8_t> image = applicationImage(1 << 20);
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("zalt-esp-bench-" + std::to_string(::getpid()) + ".bin"))
                               .string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));

  espflash::ImageWriteStats last;
  for (auto _ : state) {
    sim::testing::BoardProcess board(
        {"--esp-only", "--baud", "115200", "--latency", "0.001", "--esp-banner", "off"});
    std::ostringstream out;
    std::vector<espflash::ImageWriteStats> stats;
    espflash::Options options;
    options.out = &out;
    options.terminal = false;
    options.writeStats = &stats;
    try {
      espflash::run({"--after", "no_reset", "--connect-attempts", "1", "-b", std::to_string(BAUD),
                     "-p", board.port(), "write_flash", "0x10000", path},
                    options);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    last = stats.at(0);
    state.SetIterationTime(last.dataSeconds);
  }
  std::filesystem::remove(path);
  if (last.size == 0) return;

  const double lineBytesPerSecond = BAUD / 10.0;
  const double bound =
      static_cast<double>(last.wireBytes) / lineBytesPerSecond + last.blocks * TURNAROUND;
  const double kbits = last.size * 8.0 / last.dataSeconds / 1000.0;
  const double boundKbits = last.size * 8.0 / bound / 1000.0;
  state.counters["image_bytes"] = last.size;
  state.counters["compressed"] = last.compressed;
  state.counters["wire_bytes"] = static_cast<double>(last.wireBytes);
  state.counters["blocks"] = last.blocks;
  state.counters["kbit_s"] = kbits;
  state.counters["bound_kbit_s"] = boundKbits;
  state.counters["ratio_to_bound"] = bound / last.dataSeconds;
  std::printf(
      "ESP32 write, 1 MiB at %d baud, %.1f ms turnaround: %u bytes -> %u compressed (%.2f:1), "
      "%llu on the wire in %u blocks; data phase %.2f s (whole write %.2f s); effective %.1f "
      "kbit/s; "
      "bound %.2f s = %.1f kbit/s; ratio %.3f\n",
      BAUD, TURNAROUND * 1000, last.size, last.compressed,
      static_cast<double>(last.size) / last.compressed,
      static_cast<unsigned long long>(last.wireBytes), last.blocks, last.dataSeconds, last.seconds,
      kbits, bound, boundKbits, bound / last.dataSeconds);
}
BENCHMARK(BM_EspWriteApplication)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
