// Host-side cost of the work done for every telemetry message and every file
// chunk while both diagnostics channels are off, as they are unless a user
// turns them on: CPU time and heap allocations per message.
//
//  - TelemetryMessage: Component::parseComponentMessagePayload of one
//    message that updates eight float fields.
//  - WriteAcknowledgement: File::onFileChunkWritten of one acknowledged
//    chunk of a running write.
//
// Text for a channel that is off is never built, so neither should allocate
// for diagnostics; allocs_per_msg counts every allocation made in the call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "proto/device/component.h"
#include "proto/wire/diagnostics.h"
#include "proto/testing/fake_stream.h"
#include "proto/wire/message.h"
#include "proto/link/messenger.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace trov;
using trov::testing::FakeStream;

constexpr int FIELDS = 8;

struct Link {
  Link() {
    auto [host, far] = FakeStream::makePair();
    peer = far;
    messenger = std::make_unique<Messenger>(host, Messenger::withoutHub);
    component = Component::create(*messenger, 0);
    std::string fields;
    for (int i = 0; i < FIELDS; ++i) {
      if (i > 0) fields += ", ";
      fields += "{\"field\": " + std::to_string(i) +
                ", \"type\": 10, \"size\": 1, \"flags\": 7, \"name\": \"f" + std::to_string(i) +
                "\", \"scale\": 0, \"unit\": \"\", \"min\": null, \"max\": null}";
    }
    component->loadComponentDescription("{\"fields\": [" + fields + "], \"files\": []}");
  }
  ~Link() { messenger->stop(); }
  std::shared_ptr<FakeStream> peer;
  std::unique_ptr<Messenger> messenger;
  std::shared_ptr<Component> component;
};

void report(benchmark::State& state, std::uint64_t allocated) {
  state.counters["allocs_per_msg"] =
      static_cast<double>(allocated) / static_cast<double>(state.iterations());
}

void TelemetryMessage(benchmark::State& state) {
  debugEnabled = false;
  verboseEnabled = false;
  Link link;
  Bytes payload;
  for (int i = 0; i < FIELDS; ++i) {
    payload.push_back(static_cast<std::uint8_t>(i));
    const float value = 1.5f * static_cast<float>(i);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    payload.insert(payload.end(), bytes, bytes + 4);
  }
  const auto before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(link.component->parseComponentMessagePayload(payload));
  }
  // The returned list of updated fields is one allocation of its own.
  report(state, allocations.load() - before);
}
BENCHMARK(TelemetryMessage);

void WriteAcknowledgement(benchmark::State& state) {
  debugEnabled = false;
  verboseEnabled = false;
  Link link;
  auto file = std::make_shared<File>(*link.component, 0);
  auto transfer = std::make_shared<RequestState>();
  transfer->total = 0xFFFFFF00u;
  transfer->chunkSize = 48;
  Record ack(Message::COMPONENT_FILE_WRITE_RESPONSE);
  ack.set("component", std::int64_t{0}).set("file", std::int64_t{0}).set("result", std::int64_t{0});
  ack.set("position", std::int64_t{0});
  const auto before = allocations.load();
  for (auto _ : state) {
    transfer->position = 0;  // the same chunk, acknowledged afresh
    file->onFileChunkWritten(transfer, ack);
  }
  report(state, allocations.load() - before);
}
BENCHMARK(WriteAcknowledgement);

}  // namespace

BENCHMARK_MAIN();
