// Throughput of the virtual board's ESP32 ROM loader model on a compressed
// flash write: SLIP decoding, checksums, inflating and NOR programming of a
// 1 MiB image sent as 1 KiB FLASH_DEFL_DATA blocks, as a pseudo-terminal
// would hand the bytes over (4 KiB reads). The figure is uncompressed image
// bytes per second; the board must stay far above any serial link rate
// (921600 baud is about 0.09 MB/s).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "sim/esp32_rom_device.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void putWord(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void slipPacket(Bytes& wire, std::uint8_t op, const Bytes& data, std::uint32_t checksum) {
  Bytes p{0x00, op, static_cast<std::uint8_t>(data.size()),
          static_cast<std::uint8_t>(data.size() >> 8)};
  putWord(p, checksum);
  p.insert(p.end(), data.begin(), data.end());
  wire.push_back(0xC0);
  for (std::uint8_t b : p) {
    if (b == 0xC0)
      wire.insert(wire.end(), {0xDB, 0xDC});
    else if (b == 0xDB)
      wire.insert(wire.end(), {0xDB, 0xDD});
    else
      wire.push_back(b);
  }
  wire.push_back(0xC0);
}

Bytes words(std::initializer_list<std::uint32_t> list) {
  Bytes out;
  for (std::uint32_t w : list) putWord(out, w);
  return out;
}

struct Write {
  Bytes setup;  // SYNC, SPI_ATTACH, SPI_SET_PARAMS
  Bytes wire;   // FLASH_DEFL_BEGIN and the data blocks
  std::size_t imageSize = 0;
};

Write makeWrite(std::size_t imageSize) {
  Write w;
  w.imageSize = imageSize;
  Bytes image(imageSize);
  std::uint32_t x = 1;
  for (auto& b : image) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>((x >> 24) & 0x3F);  // compresses to about 3/4, like firmware
  }
  uLongf length = compressBound(image.size());
  Bytes z(length);
  compress2(z.data(), &length, image.data(), image.size(), 9);
  z.resize(length);

  Bytes sync{0x07, 0x07, 0x12, 0x20};
  sync.insert(sync.end(), 32, 0x55);
  slipPacket(w.setup, 0x08, sync, 0);
  slipPacket(w.setup, 0x0D, words({0, 0}), 0);
  slipPacket(w.setup, 0x0B, words({0, 0x400000, 0x10000, 0x1000, 0x100, 0xFFFF}), 0);

  const std::uint32_t block = 0x400;
  const std::uint32_t packets = static_cast<std::uint32_t>((z.size() + block - 1) / block);
  slipPacket(w.wire, 0x10,
             words({static_cast<std::uint32_t>((imageSize + 4095) / 4096 * 4096), packets, block,
                    0x10000}),
             0);
  for (std::uint32_t i = 0; i < packets; ++i) {
    const std::size_t begin = i * block, end = std::min<std::size_t>(z.size(), begin + block);
    Bytes data = words({static_cast<std::uint32_t>(end - begin), i, 0, 0});
    std::uint8_t sum = 0xEF;
    for (std::size_t k = begin; k < end; ++k) {
      data.push_back(z[k]);
      sum ^= z[k];
    }
    slipPacket(w.wire, 0x11, data, sum);
  }
  return w;
}

void BM_Esp32CompressedWrite(benchmark::State& state) {
  const Write w = makeWrite(1 << 20);
  const auto now = sim::Clock::now();
  sim::Esp32RomSettings settings;
  settings.banner = false;
  sim::Esp32RomDevice device(settings, now);
  device.receive(w.setup.data(), w.setup.size(), now);
  device.takeOutput();
  const std::size_t read = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    for (std::size_t i = 0; i < w.wire.size(); i += read) {
      device.receive(w.wire.data() + i, std::min(read, w.wire.size() - i), now);
      benchmark::DoNotOptimize(device.takeOutput());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.imageSize));
  state.counters["wire_bytes"] = static_cast<double>(w.wire.size());
}
BENCHMARK(BM_Esp32CompressedWrite)->Arg(4096)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
