// Throughput of the Trovlink wire level: frame parsing (whole buffers, one
// byte per call, and blocks of 64 as a serial read returns what has arrived),
// and encoding/decoding of PARAM and COMPONENT_FIELD_INFO_EXT. The
// ReceivePath benchmarks report share_at_1Mbit_pct: the percentage of one
// core that the receive path (parser + decoder) needs for 1 Mbit/s of
// incoming frames (printed with an "s" suffix, an artefact of the
// inverted-rate counter).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "proto/wire/message.h"
#include "proto/wire/parser.h"
#include "proto/wire/protocol.h"

namespace {

using trov::Bytes;
using trov::Message;
using trov::Parser;
using trov::Record;

Record paramRecord() {
  Record r(Message::PARAM);
  r.set("number", std::int64_t{17})
      .set("value", 0.0125)
      .set("name", std::string("Offsets_accel_xOffset"));
  return r;
}

Bytes fieldInfoExtPayload() {
  // component 1, field 2, int16, size 3, flags 7, scale -2, name, unit, 6 elements
  Bytes p = {1, 2, trov::Protocol::INT16, 3, 7, 0xFE};
  const std::string name = "gyro_bias", unit = "mdps";
  p.push_back(static_cast<std::uint8_t>(name.size()));
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(static_cast<std::uint8_t>(unit.size()));
  p.insert(p.end(), unit.begin(), unit.end());
  for (int i = 0; i < 6; ++i) {
    p.push_back(static_cast<std::uint8_t>(i * 37));
    p.push_back(static_cast<std::uint8_t>(0x80 + i));
  }
  return p;
}

// A mix of incoming frames: PARAM answers, 48-byte file read chunks and
// field descriptions.
Bytes trafficMix(std::size_t frames) {
  const Bytes param = Parser::create(Message::PARAM, Message::makeParam(paramRecord()));
  Bytes chunkPayload = {1, 2, 0, 0, 0, 0};
  chunkPayload.resize(6 + 48, 0x5A);
  const Bytes chunk = Parser::create(Message::COMPONENT_FILE_READ_RESPONSE, chunkPayload);
  const Bytes info = Parser::create(Message::COMPONENT_FIELD_INFO_EXT, fieldInfoExtPayload());
  const Bytes* kinds[] = {&param, &chunk, &info};
  Bytes out;
  for (std::size_t i = 0; i < frames; ++i) {
    out.insert(out.end(), kinds[i % 3]->begin(), kinds[i % 3]->end());
  }
  return out;
}

void BM_ParseWholeBuffer(benchmark::State& state) {
  const Bytes traffic = trafficMix(300);
  Parser parser;
  std::size_t frames = 0;
  for (auto _ : state) {
    std::size_t offset = 0;
    while (offset < traffic.size()) {
      offset += parser.process(traffic.data() + offset, traffic.size() - offset);
      if (parser.state() == Parser::State::DONE) ++frames;
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * traffic.size()));
}
BENCHMARK(BM_ParseWholeBuffer);

void BM_ParseOneBytePerCall(benchmark::State& state) {
  const Bytes traffic = trafficMix(300);
  Parser parser;
  std::size_t frames = 0;
  for (auto _ : state) {
    for (std::uint8_t byte : traffic) {
      parser.process(&byte, 1);
      if (parser.state() == Parser::State::DONE) ++frames;
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * traffic.size()));
}
BENCHMARK(BM_ParseOneBytePerCall);

void BM_ParamEncodeDecode(benchmark::State& state) {
  const Record param = paramRecord();
  for (auto _ : state) {
    const Bytes payload = Message::makeParam(param);
    const Record back = Message::parseParam(payload);
    benchmark::DoNotOptimize(back.fields().data());
  }
}
BENCHMARK(BM_ParamEncodeDecode);

void BM_FieldInfoExtDecode(benchmark::State& state) {
  const Bytes payload = fieldInfoExtPayload();
  for (auto _ : state) {
    const Record r = Message::parseComponentFieldInfoExt(payload);
    benchmark::DoNotOptimize(r.fields().data());
  }
}
BENCHMARK(BM_FieldInfoExtDecode);

void BM_FieldInfoExtFrameRoundTrip(benchmark::State& state) {
  const Bytes payload = fieldInfoExtPayload();
  for (auto _ : state) {
    const Bytes frame = Parser::create(Message::COMPONENT_FIELD_INFO_EXT, payload);
    Parser parser;
    parser.process(frame);
    const auto r = Message::decode(parser.packet().id, parser.packet().data);
    benchmark::DoNotOptimize(r->fields().data());
  }
}
BENCHMARK(BM_FieldInfoExtFrameRoundTrip);

// The receive thread's work: the traffic handed to the parser in pieces of
// `block` bytes (what one stream read returns) and every finished frame
// decoded into a record.
void receivePath(benchmark::State& state, std::size_t block) {
  const Bytes traffic = trafficMix(300);
  Parser parser;
  std::size_t fields = 0;
  for (auto _ : state) {
    for (std::size_t start = 0; start < traffic.size(); start += block) {
      const std::size_t end = std::min(traffic.size(), start + block);
      for (std::size_t offset = start; offset < end;) {
        offset += parser.process(traffic.data() + offset, end - offset);
        if (parser.state() == Parser::State::DONE) {
          const auto it = Message::inputParsers.find(parser.packet().id);
          fields += it->second(parser.packet().data).fields().size();
        }
      }
    }
    benchmark::DoNotOptimize(fields);
  }
  const double bytes = static_cast<double>(state.iterations() * traffic.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // CPU seconds per second of 1 Mbit/s (125000 bytes/s) traffic, in percent.
  state.counters["share_at_1Mbit_pct"] = benchmark::Counter(
      bytes / 125000.0 / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One byte per parser call.
void BM_ReceivePath(benchmark::State& state) { receivePath(state, 1); }
BENCHMARK(BM_ReceivePath);

// Blocks of up to 64 bytes, as a serial read returns what has arrived.
void BM_ReceivePathBlocks(benchmark::State& state) { receivePath(state, 64); }
BENCHMARK(BM_ReceivePathBlocks);

}  // namespace

BENCHMARK_MAIN();
