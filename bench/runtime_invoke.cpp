// Figures of the link runtime:
//  - the round trip of one blocking request (invoke) answered at once, over
//    the in-memory link and over a pseudo-terminal with the serial stream
//    (microseconds per invoke: median and 90th percentile);
//  - the CPU share of an idle session: a Messenger with its Hub on a
//    pseudo-terminal through the serial stream (10 ms reads), measured as
//    process CPU time over 2 s of wall time, in percent of one core;
//  - the receive path of the serial stream: a stream handler on a
//    pseudo-terminal takes 2000 PARAM frames sent back to back, and reports
//    the stream reads per KiB received and the receive thread's CPU time
//    per KiB (reads_per_kib, cpu_us_per_kib).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "proto/testing/fake_stream.h"
#include "proto/device/hub.h"
#include "proto/wire/message.h"
#include "proto/link/messenger.h"
#include "proto/link/stream_handler.h"
#include "proto/wire/parser.h"
#include "proto/testing/pty_pair.h"
#include "proto/transport/streams.h"

namespace {

using namespace std::chrono_literals;
using trov::Bytes;
using trov::Message;
using trov::Record;

Bytes paramPayload(std::uint8_t number) {
  Bytes out(37, 0);
  out[0] = number;
  out[5] = 'P';
  return out;
}

Record reqParam(std::uint8_t number) {
  Record r(Message::REQ_PARAM);
  r.set("number", std::int64_t{number});
  return r;
}

trov::Predicate answerTo(std::uint8_t number) {
  return [number](const Record& r) {
    return trov::listen(Message::PARAM, r,
                        [&](const Record& a) { return a.integer("number") == number; });
  };
}

// Runs invokes for the whole benchmark and reports the median and 90th
// percentile of their round trips.
void measureInvokes(benchmark::State& state, trov::Messenger& messenger) {
  std::vector<double> micros;
  std::uint8_t n = 0;
  std::int64_t unanswered = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = messenger.invoke(reqParam(n), answerTo(n), 1, 1.0);
    const auto end = std::chrono::steady_clock::now();
    if (!answer) ++unanswered;
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    n = static_cast<std::uint8_t>((n + 1) % 200);
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p90_us"] = micros[micros.size() * 9 / 10];
  }
  state.counters["unanswered"] = static_cast<double>(unanswered);
}

void BM_InvokeInMemory(benchmark::State& state) {
  auto [host, far] = trov::testing::FakeStream::makePair();
  trov::Messenger messenger(host, trov::Messenger::withoutHub);
  trov::testing::FakeDevice device(far,
                                   [](trov::testing::FakeDevice& d, const trov::testing::Frame& f) {
                                     if (f.id == Message::REQ_PARAM)
                                       d.reply(Message::PARAM, paramPayload(f.payload[0]));
                                   });
  measureInvokes(state, messenger);
  device.stop();
  messenger.stop();
}
BENCHMARK(BM_InvokeInMemory)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A device on the master side of a pseudo-terminal answering REQ_PARAM.
class PtyResponder {
 public:
  explicit PtyResponder(trov::testing::PtyPair& pty) : pty_(pty), thread_([this] { run(); }) {}
  ~PtyResponder() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    trov::Parser parser;
    while (!stop_) {
      const Bytes bytes = pty_.readMaster(512, 5ms);
      std::size_t off = 0;
      while (off < bytes.size()) {
        off += parser.process(bytes.data() + off, bytes.size() - off);
        if (parser.state() == trov::Parser::State::DONE &&
            parser.packet().id == Message::REQ_PARAM) {
          pty_.writeMaster(
              trov::Parser::create(Message::PARAM, paramPayload(parser.packet().data[0])));
        }
      }
    }
  }
  trov::testing::PtyPair& pty_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_InvokeSerialPty(benchmark::State& state) {
  trov::testing::PtyPair pty;
  PtyResponder responder(pty);
  trov::Messenger messenger(std::make_shared<trov::SerialStream>(pty.slavePath, 115200),
                            trov::Messenger::withoutHub);
  measureInvokes(state, messenger);
  messenger.stop();
}
BENCHMARK(BM_InvokeSerialPty)->Iterations(300)->Unit(benchmark::kMicrosecond);

// CPU time so far of the process (CLOCK_PROCESS_CPUTIME_ID) or of the calling
// thread (CLOCK_THREAD_CPUTIME_ID).
double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_IdleSessionCpu(benchmark::State& state) {
  trov::testing::PtyPair pty;
  trov::Messenger messenger(std::make_shared<trov::SerialStream>(pty.slavePath, 115200));
  std::this_thread::sleep_for(100ms);  // let both threads settle
  for (auto _ : state) {
    const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
  }
  // One byte-rate pair per second shows that the receive loop kept running.
  state.counters["rate_pairs"] = static_cast<double>(messenger.handler->getMessageRates().size());
  messenger.stop();
}
BENCHMARK(BM_IdleSessionCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

// A stream that counts the reads made through it.
class CountingStream : public trov::ByteStream {
 public:
  explicit CountingStream(std::shared_ptr<trov::ByteStream> inner) : inner_(std::move(inner)) {}
  Bytes read() override {
    ++reads;
    return inner_->read();
  }
  void write(const Bytes& data) override { inner_->write(data); }
  std::atomic<std::uint64_t> reads{0};

 private:
  std::shared_ptr<trov::ByteStream> inner_;
};

void BM_SerialReceive(benchmark::State& state) {
  constexpr int FRAMES = 2000;
  Bytes traffic;
  for (int i = 0; i < FRAMES; ++i) {
    const Bytes frame =
        trov::Parser::create(Message::PARAM, paramPayload(static_cast<std::uint8_t>(i)));
    traffic.insert(traffic.end(), frame.begin(), frame.end());
  }
  std::uint64_t reads = 0;
  std::size_t bytes = 0;
  double cpu = 0;
  std::int64_t missing = 0;
  for (auto _ : state) {
    trov::testing::PtyPair pty;
    auto stream = std::make_shared<CountingStream>(
        std::make_shared<trov::SerialStream>(pty.slavePath, 115200));
    // From the end of the first frame to the end of the last, on the
    // receive thread.
    struct Mark {
      double cpu = 0;
      std::uint64_t reads = 0;
    } first, last;
    int got = 0;
    std::promise<void> done;
    trov::StreamHandler handler(stream);
    handler.subscribe(trov::makeSubscriber([&](const Record&) {
      ++got;
      if (got == 1 || got == FRAMES) {
        (got == 1 ? first : last) = Mark{cpuSeconds(CLOCK_THREAD_CPUTIME_ID), stream->reads.load()};
      }
      if (got == FRAMES) done.set_value();
      return true;
    }));
    pty.writeMaster(traffic);
    if (done.get_future().wait_for(30s) != std::future_status::ready) ++missing;
    handler.stop();
    reads += last.reads - first.reads;
    bytes += traffic.size() / FRAMES * (FRAMES - 1);
    cpu += last.cpu - first.cpu;
  }
  const double kib = static_cast<double>(bytes) / 1024.0;
  state.counters["reads_per_kib"] = static_cast<double>(reads) / kib;
  state.counters["cpu_us_per_kib"] = cpu * 1e6 / kib;
  state.counters["missing"] = static_cast<double>(missing);
}
BENCHMARK(BM_SerialReceive)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
