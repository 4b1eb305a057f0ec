/*
 * Tests StreamHandler by running it over one end of a FakeStream pair and writing frames into the
 * other end. Each test builds a Link, subscribes Collectors, and checks the records delivered, the
 * counters, the per-id stats and the rate history. Receive tests end with MARKER and wait until it
 * is the last record, because dispatch happens on the handler's own reading thread. Rate tests
 * replace the handler's clock with ManualClock, and the stop tests check that stop() returns after
 * a silent link, a failed read or a non-standard throw.
 */
#include "proto/link/stream_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "proto/wire/diagnostics.h"
#include "proto/wire/errors.h"
#include "proto/testing/fake_stream.h"
#include "proto/testing/link_test_support.h"
#include "proto/wire/message.h"
#include "proto/wire/parser.h"

namespace trov {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::FakeStream;
using testing::waitUntil;

// Appends the parts in list order into one buffer; an empty list gives an empty buffer.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A host end under a handler, and the device end that feeds it. The
// collector outlives the handler (declared first), so late calls are safe.
struct Link {
  // maxRead caps how many bytes one read of the host end returns, so small values split frames
  // across reads. The handler starts reading at construction: the OddlyFailingStream test sees
  // running() turn false without any start call.
  explicit Link(std::size_t maxRead = 64, StreamHandler::Options options = {}) {
    auto [h, d] = FakeStream::makePair();
    host = h;
    device = d;
    host->setMaxRead(maxRead);
    host->setReadTimeout(2ms);
    handler = std::make_unique<StreamHandler>(host, std::move(options));
  }
  // stop() may run a second time here after a test has already stopped the handler; the
  // silent-link test shows that a repeated stop returns at once.
  ~Link() { handler->stop(); }

  Collector collector;
  std::shared_ptr<FakeStream> host;
  std::shared_ptr<FakeStream> device;
  std::unique_ptr<StreamHandler> handler;
};

// The frame that closes every receive case: once the collector holds it,
// everything written before it has been dispatched.
const Bytes MARKER = testing::countFrame(99);

// The count of 99 separates MARKER from COUNT, which has the same id but a count of 4, so a COUNT
// frame never ends a wait early.
bool isMarker(const Record& r) {
  return r.id == Message::COMPONENT_COUNT && r.integer("count") == 99;
}

struct ReceiveCase {
  const char* name;
  Bytes bytes;                          // written by the device before the marker
  std::size_t maxRead;                  // bytes per read of the host end
  std::vector<std::uint8_t> delivered;  // ids reaching subscribers
  // Frames with an unknown id and frames whose payload cannot be decoded still count here; see the
  // UnknownId and TruncatedPayload cases.
  std::uint64_t received;               // good frames, the marker excluded
  // Frames rejected for a bad checksum; unknown ids, noise and short payloads add nothing.
  std::uint64_t errors;
};

class StreamHandlerReceive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(StreamHandlerReceive, DeliversDecodedFramesInStreamOrder) {
  const ReceiveCase& c = GetParam();
  Link link(c.maxRead);
  link.handler->subscribe(link.collector.subscriber);
  const auto statsBefore = link.handler->getMessageStats();

  link.device->write(concat({c.bytes, MARKER}));
  ASSERT_TRUE(waitUntil([&] {
    auto records = link.collector.records();
    return !records.empty() && isMarker(records.back());
  }));

  auto ids = link.collector.ids();
  ids.pop_back();  // the marker
  EXPECT_EQ(ids, c.delivered);
  const auto counters = link.handler->getMessageCounters();
  // The +1 is MARKER, which the handler counts like any other good frame.
  EXPECT_EQ(counters.received, c.received + 1);
  EXPECT_EQ(counters.errors, c.errors);
  EXPECT_EQ(counters.sent, 0u);
  // Unknown ids are not counted per id; every decoded one is.
  auto stats = link.handler->getMessageStats();
  // The map keeps the same size after PARAM and COUNT were decoded, so its keys exist before any
  // traffic and receiving only changes their counts.
  EXPECT_EQ(stats.size(), statsBefore.size());
  EXPECT_EQ(stats.count(0xC8), 0u);
}

const Bytes PARAM = testing::paramFrame(3, 1.5f, "ABC");
const Bytes COUNT = testing::countFrame(4);
// Swapping the last two bytes of an otherwise valid frame gives one checksum error; the case
// BadChecksumThenGoodFrame relies on this.
Bytes badChecksum() {
  Bytes f = testing::paramFrame(1, 2.0f, "X");
  std::swap(f[f.size() - 1], f[f.size() - 2]);
  return f;
}

// The name lambda gives each instance its case name in test output. Noise bytes add no error. The
// PROTOCOL_INFO frame passes its checksum and counts as received, but its 8-byte payload yields no
// record.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamHandlerReceive,
    ::testing::Values(
        ReceiveCase{"OneFrame", PARAM, 64, {Message::PARAM}, 1, 0},
        ReceiveCase{"TwoFramesInOneRead",
                    concat({PARAM, COUNT}),
                    64,
                    {Message::PARAM, Message::COMPONENT_COUNT},
                    2,
                    0},
        ReceiveCase{"FramesSplitIntoSingleBytes",
                    concat({PARAM, COUNT}),
                    1,
                    {Message::PARAM, Message::COMPONENT_COUNT},
                    2,
                    0},
        ReceiveCase{"FramesSplitIntoThreeBytePieces",
                    concat({COUNT, PARAM}),
                    3,
                    {Message::COMPONENT_COUNT, Message::PARAM},
                    2,
                    0},
        ReceiveCase{"NoiseBetweenFrames",
                    concat({Bytes{0x00, 0x74, 0x00, 0xFF}, PARAM, Bytes{0x72, 0x13}, COUNT}),
                    64,
                    {Message::PARAM, Message::COMPONENT_COUNT},
                    2,
                    0},
        ReceiveCase{
            "BadChecksumThenGoodFrame", concat({badChecksum(), PARAM}), 64, {Message::PARAM}, 1, 1},
        ReceiveCase{"UnknownIdReachesNoSubscriber",
                    concat({Parser::create(0xC8, Bytes{1, 2, 3}), COUNT}),
                    64,
                    {Message::COMPONENT_COUNT},
                    2,
                    0},
        ReceiveCase{"TruncatedPayloadDroppedNextFrameDelivered",
                    concat({Parser::create(Message::PROTOCOL_INFO, Bytes(8, 1)), PARAM}),
                    1,
                    {Message::PARAM},
                    2,
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamHandler, CorruptedByteInFlightCountsOneErrorAndLosesOnlyThatFrame) {
  Link link;
  link.handler->subscribe(link.collector.subscriber);
  // Flip a payload byte of the first write only.
  std::atomic<int> writes{0};
  link.device->setWriteFilter([&](Bytes data) {
    // Byte 6 has bit 0x40 flipped in the first write only, so PARAM fails its checksum while COUNT
    // and MARKER pass unchanged.
    if (writes++ == 0) data[6] ^= 0x40;
    return data;
  });
  link.device->write(PARAM);
  link.device->write(COUNT);
  link.device->write(MARKER);
  // Two records are expected: COUNT and MARKER, which share the COMPONENT_COUNT id.
  ASSERT_TRUE(link.collector.waitFor(2));
  EXPECT_EQ(link.collector.ids(),
            (std::vector<std::uint8_t>{Message::COMPONENT_COUNT, Message::COMPONENT_COUNT}));
  EXPECT_EQ(link.handler->getMessageCounters(), (MessageCounters{2, 0, 1}));
}

TEST(StreamHandler, DroppedByteMakesTheCutFrameSwallowTheNextOne) {
  Link link;
  link.handler->subscribe(link.collector.subscriber);
  // The filter drops one byte of the combined PARAM+COUNT write, so PARAM falls short of its
  // declared length.
  link.device->setWriteFilter(FakeStream::dropAt(10));
  link.device->write(concat({PARAM, COUNT}));  // PARAM loses a byte
  // Cleared so MARKER arrives whole and can be read after the swallowed frames.
  link.device->setWriteFilter(nullptr);
  link.device->write(MARKER);
  ASSERT_TRUE(waitUntil([&] {
    auto r = link.collector.records();
    return !r.empty() && isMarker(r.back());
  }));
  // The cut PARAM took the count frame's bytes to fill its length: one
  // checksum error, and neither of the two reached a subscriber.
  EXPECT_EQ(link.collector.ids(), std::vector<std::uint8_t>{Message::COMPONENT_COUNT});
  EXPECT_EQ(link.handler->getMessageCounters().errors, 1u);
}

// A frame cut short by a lost byte waits for the rest; the next frame to
// arrive fills it. With a broken-frame time-out the handler gives the cut
// frame up once the line has been quiet that long, and the next frame is
// read whole; without one (the default) it is swallowed.
TEST(StreamHandler, BrokenFrameTimeoutGivesUpACutFrameAfterAQuietSpell) {
  struct Case {
    const char* what;
    double timeout;
    std::vector<std::uint8_t> delivered;
  } const cases[] = {
      {"no time-out: the next frame is swallowed", 0, {Message::COMPONENT_COUNT}},
      {"5 ms: the next frame arrives", 0.005, {Message::COMPONENT_COUNT, Message::COMPONENT_COUNT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    // The time-out is given in seconds: 0 leaves it off, and 0.005 is 5 ms.
    link.handler->setBrokenFrameTimeout(c.timeout);
    link.handler->subscribe(link.collector.subscriber);
    link.device->setWriteFilter(FakeStream::dropAt(10));
    link.device->write(PARAM);  // cut short: waits for one more byte
    link.device->setWriteFilter(nullptr);
    // 50 ms of quiet is ten times the 5 ms time-out, so with the time-out on, the cut PARAM has
    // surely been given up before COUNT arrives.
    std::this_thread::sleep_for(50ms);
    link.device->write(COUNT);
    link.device->write(MARKER);
    ASSERT_TRUE(waitUntil([&] {
      auto r = link.collector.records();
      return !r.empty() && isMarker(r.back());
    }));
    EXPECT_EQ(link.collector.ids(), c.delivered);
  }
}

// The filler ends whatever frame a peer's parser is left in, however long
// its declared length, and a frame sent after it is read whole.
TEST(StreamHandlerSend, FillerEndsAPeersCutFrameAndTheNextFrameArrives) {
  // The longest frame lets each case leave the peer's parser at a different stage, from idle to
  // one byte short of the end.
  const Bytes longest = Parser::create(Message::PARAM, Bytes(Parser::MAX_PAYLOAD, 0x74));
  struct Case {
    const char* what;
    std::size_t kept;  // bytes of the longest frame the peer got
  } const cases[] = {
      {"nothing", 0},
      {"the first sync byte", 1},
      {"the sync pair", 2},
      {"the id", 3},
      {"the length 255", 4},
      {"half the payload", 4 + Parser::MAX_PAYLOAD / 2},
      {"all but the last checksum byte", longest.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    link.handler->sendFiller();
    Record request(Message::REQ_PARAM);
    request.set("number", std::int64_t{7});
    link.handler->send(request);
    Bytes peerGot(longest.begin(), longest.begin() + static_cast<std::ptrdiff_t>(c.kept));
    // Reads chunks from the device end until it holds at least the kept bytes, the filler and one
    // frame's overhead.
    for (Bytes b; peerGot.size() < c.kept + StreamHandler::FILLER_SIZE + Parser::OVERHEAD;) {
      b = link.device->read();
      peerGot.insert(peerGot.end(), b.begin(), b.end());
    }
    Parser peer;
    std::vector<std::uint8_t> found;
    // process() returns how many bytes it consumed. The DONE state marks a complete frame, so
    // `found` lists every frame the peer parsed whole, and only the request may be among them.
    for (std::size_t at = 0; at < peerGot.size();) {
      at += peer.process(peerGot.data() + at, peerGot.size() - at);
      if (peer.state() == Parser::State::DONE) found.push_back(peer.packet().id);
    }
    EXPECT_EQ(found, std::vector<std::uint8_t>{Message::REQ_PARAM});
  }
}

TEST(StreamHandler, DecodedRecordCarriesThePayloadFields) {
  Link link;
  link.handler->subscribe(link.collector.subscriber);
  link.device->write(PARAM);
  ASSERT_TRUE(link.collector.waitFor(1));
  const Record r = link.collector.records()[0];
  EXPECT_EQ(r.integer("number"), 3);
  EXPECT_DOUBLE_EQ(r.number("value"), 1.5);
  EXPECT_EQ(r.text("name"), "ABC");
}

TEST(StreamHandler, UnknownIdWritesItsDebugLine) {
  Link link;
  link.handler->subscribe(link.collector.subscriber);
  // debugEnabled is turned off before any ASSERT, so a failing wait cannot leave debug output on
  // for later tests.
  debugEnabled = true;
  ::testing::internal::CaptureStderr();
  link.device->write(concat({Parser::create(0xC8, Bytes{1, 2, 3}), MARKER}));
  // The unknown frame yields no record, so the single record this waits for is MARKER.
  const bool got = link.collector.waitFor(1);
  debugEnabled = false;
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got);
  // The line shows the id in hex, the payload length, and a CRLF ending.
  EXPECT_NE(err.find("RX: unknown message, class C8, length 3\r\n"), std::string::npos) << err;
}

// ---- subscribers ----

TEST(StreamHandlerSubscribers, SelfUnsubscribingSubscriberDoesNotStopTheOthers) {
  // The collectors are declared before link, so they outlive the handler and can still be called
  // during its stop.
  Collector before, after;
  Link link;
  std::atomic<int> selfCalls{0};
  // Declared before it is assigned, so the lambda captures the variable by reference and can
  // forget its own entry.
  Subscriber self;
  self = makeSubscriber([&](const Record&) {
    ++selfCalls;
    link.handler->forget(self);
    return false;
  });
  link.handler->subscribe(before.subscriber);
  link.handler->subscribe(self);
  link.handler->subscribe(after.subscriber);

  link.device->write(PARAM);
  ASSERT_TRUE(after.waitFor(1));
  link.device->write(COUNT);
  ASSERT_TRUE(after.waitFor(2));
  EXPECT_EQ(before.size(), 2u);
  EXPECT_EQ(selfCalls.load(), 1);
  // The self-forgetting subscriber ran only once, and dispatch to `after` went on in the same
  // round.
  EXPECT_EQ(link.handler->subscriberCount(), 2u);  // before and after
  link.handler->forget(before.subscriber);
  link.handler->forget(after.subscriber);
  EXPECT_EQ(link.handler->subscriberCount(), 0u);
}

TEST(StreamHandlerSubscribers, SubscriberAddedDuringDispatchSeesOnlyLaterRecords) {
  Collector late;
  Link link;
  std::atomic<bool> added{false};
  auto adder = makeSubscriber([&](const Record&) {
    // exchange() makes sure `late` is subscribed only once, during the dispatch of PARAM.
    if (!added.exchange(true)) link.handler->subscribe(late.subscriber);
    return false;
  });
  link.handler->subscribe(adder);
  link.handler->subscribe(link.collector.subscriber);
  link.device->write(PARAM);
  ASSERT_TRUE(link.collector.waitFor(1));
  link.device->write(COUNT);
  ASSERT_TRUE(late.waitFor(1));
  ASSERT_TRUE(link.collector.waitFor(2));
  // `late` was added while PARAM was being dispatched, yet it only sees COUNT.
  EXPECT_EQ(late.ids(), std::vector<std::uint8_t>{Message::COMPONENT_COUNT});
}

TEST(StreamHandlerSubscribers, SameSubscriberTwiceIsOneEntryAndThrowingOneIsContained) {
  Link link;
  auto thrower = makeSubscriber([](const Record&) -> bool { throw std::runtime_error("boom"); });
  link.handler->subscribe(thrower);
  link.handler->subscribe(link.collector.subscriber);
  link.handler->subscribe(link.collector.subscriber);
  // A second subscribe of the same subscriber and a null subscriber add no entry; only thrower and
  // the collector remain.
  link.handler->subscribe(nullptr);
  EXPECT_EQ(link.handler->subscriberCount(), 2u);

  link.device->write(concat({PARAM, COUNT}));
  ASSERT_TRUE(link.collector.waitFor(2));
  // If the duplicate entry had been called, it would show within 20 ms as a third record.
  std::this_thread::sleep_for(20ms);  // a duplicate call would show by now
  EXPECT_EQ(link.collector.size(), 2u);
  // The exception from thrower neither reached the collector nor ended the reading thread.
  EXPECT_TRUE(link.handler->running());
}

TEST(StreamHandlerSubscribers, EqualCallablesInDifferentSubscribersAreDifferentEntries) {
  Link link;
  std::atomic<int> calls{0};
  auto fn = [&](const Record&) {
    ++calls;
    return false;
  };
  // Both subscribers hold equal callables, but they are distinct entries: forgetting `a` leaves
  // `b`, so `calls` ends at one.
  auto a = makeSubscriber(fn);
  auto b = makeSubscriber(fn);
  link.handler->subscribe(a);
  link.handler->subscribe(b);
  link.handler->forget(a);
  link.handler->subscribe(link.collector.subscriber);
  link.device->write(PARAM);
  ASSERT_TRUE(link.collector.waitFor(1));
  EXPECT_EQ(calls.load(), 1);
}

// ---- sending ----

TEST(StreamHandlerSend, SendWritesOneFrameAndSharesTheIdCountWithReceiving) {
  Link link;
  link.handler->subscribe(link.collector.subscriber);
  Record set(Message::PARAM);
  set.set("number", std::int64_t{3});
  set.set("value", 1.0);
  set.set("name", std::string("ABC"));
  link.handler->send(set);

  auto writes = link.host->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], Parser::create(Message::PARAM, Message::makeParam(set)));

  link.device->write(PARAM);
  ASSERT_TRUE(link.collector.waitFor(1));
  // The per-id count of 2 is one send and one receive of PARAM in the same entry.
  EXPECT_EQ(link.handler->getMessageStats().at(Message::PARAM), 2u);
  EXPECT_EQ(link.handler->getMessageCounters(), (MessageCounters{1, 1, 0}));

  link.device->write(concat({badChecksum(), MARKER}));
  ASSERT_TRUE(link.collector.waitFor(2));
  EXPECT_EQ(link.handler->getMessageCounters(), (MessageCounters{2, 1, 1}));
}

struct RefusedSend {
  const char* name;
  Record record;
};

Record withId(std::uint8_t id) { return Record(id); }
Record rawData(std::size_t payloadSize) {
  Record r(Message::COMPONENT_RAW_DATA);
  r.set("component", std::int64_t{1});
  r.set("payload", Bytes(payloadSize, 0xAB));
  return r;
}

class StreamHandlerRefusedSend : public ::testing::TestWithParam<RefusedSend> {};

TEST_P(StreamHandlerRefusedSend, FailsWithoutWritingOrCounting) {
  Link link;
  const auto stats = link.handler->getMessageStats();
  // Each refused record throws ProtocolError before any write. No counter or stat changes.
  EXPECT_THROW(link.handler->send(GetParam().record), ProtocolError);
  EXPECT_EQ(link.host->writeCount(), 0u);
  EXPECT_EQ(link.handler->getMessageCounters(), (MessageCounters{}));
  EXPECT_EQ(link.handler->getMessageStats(), stats);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamHandlerRefusedSend,
    ::testing::Values(RefusedSend{"IncomingOnlyId", withId(Message::PARAM_INFO)},
                      RefusedSend{"NameOnlyId", withId(Message::MEDIA_PASSPORT)},
                      RefusedSend{"NoId", Record()},
                      RefusedSend{"MissingField", withId(Message::REQ_PARAM)},
                      RefusedSend{"PayloadOver255Bytes", rawData(255)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamHandlerSend, LargestFrameIsSentAndFailingWriteReachesTheCaller) {
  Link link;
  // Component plus payload come to 255 bytes. The 261-byte frame shows 6 bytes of framing around
  // them.
  link.handler->send(rawData(254));  // 1 + 254 = 255 payload bytes
  ASSERT_EQ(link.host->writeCount(), 1u);
  EXPECT_EQ(link.host->writes()[0].size(), 261u);

  link.host->failWrites("port gone");
  EXPECT_THROW(link.handler->send(testing::reqParam(1)), std::runtime_error);
  // The failed write reaches the caller and is not counted: sent stays at 1.
  EXPECT_EQ(link.handler->getMessageCounters().sent, 1u);
}

TEST(StreamHandlerSend, FramesFromConcurrentSendersNeverInterleave) {
  Link link;
  constexpr int THREADS = 4, EACH = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) link.handler->send(testing::reqParam(t * EACH + i));
    });
  }
  for (auto& th : threads) th.join();

  Parser parser;
  std::vector<int> numbers;
  // One parser reads all writes in order, so a frame split across writes still parses. If two
  // frames were interleaved, the parser would report errors or fewer than 200 frames.
  for (const auto& w : link.host->writes()) {
    std::size_t off = 0;
    while (off < w.size()) {
      off += parser.process(w.data() + off, w.size() - off);
      if (parser.state() == Parser::State::DONE) numbers.push_back(parser.packet().data[0]);
    }
  }
  EXPECT_EQ(numbers.size(), std::size_t(THREADS * EACH));
  EXPECT_EQ(parser.counter().errors.load(), 0u);
  EXPECT_EQ(link.handler->getMessageCounters().sent, std::uint64_t(THREADS * EACH));
  EXPECT_EQ(link.handler->getMessageStats().at(Message::REQ_PARAM), std::uint64_t(THREADS * EACH));
}

// ---- rate history ----

// A clock the test moves; `autoStep` moves it on every reading.
struct ManualClock {
  // nanos starts one second after the clock's epoch.
  std::atomic<std::int64_t> nanos{1'000'000'000};
  std::atomic<std::int64_t> autoStep{0};
  std::atomic<std::uint64_t> readings{0};
  // fetch_add returns the old value, so adding autoStep gives the moved time. With autoStep at 0,
  // every reading returns the same instant.
  StreamHandler::Clock::time_point now() {
    ++readings;
    return StreamHandler::Clock::time_point(
        std::chrono::nanoseconds(nanos.fetch_add(autoStep) + autoStep));
  }
  void advance(std::chrono::nanoseconds d) { nanos += d.count(); }
  StreamHandler::Options options() {
    StreamHandler::Options o;
    // The lambda captures `this`, so the clock must outlive the handler; each test declares it
    // before the Link.
    o.clock = [this] { return now(); };
    return o;
  }
};

TEST(StreamHandlerRates, OnePairPerIntervalNewestFirstCutAtSixty) {
  ManualClock clock;
  Link link(64, clock.options());
  link.handler->subscribe(link.collector.subscriber);

  // Interval 1: 7 bytes in.
  link.device->write(COUNT);
  ASSERT_TRUE(link.collector.waitFor(1));
  clock.advance(1500ms);
  ASSERT_TRUE(waitUntil([&] { return link.handler->getMessageRates().size() == 1; }));
  // Interval 2: one 7-byte frame out.
  link.handler->send(testing::reqParam(1));
  clock.advance(1500ms);
  ASSERT_TRUE(waitUntil([&] { return link.handler->getMessageRates().size() == 2; }));
  // The newest interval comes first. Each pair holds bytes in, then bytes out: interval 2 sent 7
  // bytes, and interval 1 received 7.
  EXPECT_EQ(link.handler->getMessageRates(), (std::vector<ByteRate>{{0, 7}, {7, 0}}));

  // Every reading now ends an interval: the history keeps the newest 60.
  const auto start = clock.readings.load();
  // 1.1 s per reading means every clock reading ends an interval. Waiting for more than 70
  // readings passes 60, so the oldest pairs have been cut.
  clock.autoStep = std::chrono::nanoseconds(1100ms).count();
  ASSERT_TRUE(waitUntil([&] { return clock.readings.load() > start + 70; }, 5000ms));
  const auto rates = link.handler->getMessageRates();
  EXPECT_EQ(rates.size(), StreamHandler::RATE_HISTORY);
  for (const auto& r : rates) EXPECT_EQ(r, (ByteRate{0, 0}));
}

TEST(StreamHandlerRates, NoPairBeforeOneSecondHasPassed) {
  ManualClock clock;
  Link link(64, clock.options());
  link.handler->subscribe(link.collector.subscriber);
  // An interval ends only after more than one second; 1000 ms exactly gives no pair.
  clock.advance(1000ms);  // exactly one second: not yet past it
  link.device->write(COUNT);
  ASSERT_TRUE(link.collector.waitFor(1));
  const auto readings = clock.readings.load();
  // More than three further readings show the handler has checked the clock again without closing
  // an interval.
  ASSERT_TRUE(waitUntil([&] { return clock.readings.load() > readings + 3; }));
  EXPECT_TRUE(link.handler->getMessageRates().empty());
}

// ---- stopping ----

TEST(StreamHandlerStop, StopOnSilentLinkReturnsAndSecondStopReturnsAtOnce) {
  Link link;
  link.handler->subscribe(link.collector.subscriber);
  link.handler->stop();
  EXPECT_FALSE(link.handler->running());
  link.handler->stop();
  // Nothing is received any more; sending still writes.
  link.device->write(PARAM);
  link.handler->send(testing::reqParam(2));
  EXPECT_EQ(link.host->writeCount(), 1u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(link.collector.size(), 0u);
}

TEST(StreamHandlerStop, FailingReadEndsTheThreadAndStopStillReturns) {
  Link link;
  link.handler->subscribe(link.collector.subscriber);
  // The read failure ends the reading thread by itself. stop() afterwards still returns, and the
  // PARAM written after the failure is never dispatched.
  link.host->failReads("Serial port error");
  ASSERT_TRUE(waitUntil([&] { return !link.handler->running(); }));
  link.device->write(PARAM);
  link.handler->stop();
  EXPECT_EQ(link.collector.size(), 0u);
}

// A stream whose read fails with something that is not a std::exception.
class OddlyFailingStream : public ByteStream {
 public:
  // Throws an int, which is not a std::exception, to check that any kind of throw ends the thread.
  Bytes read() override { throw 42; }
  void write(const Bytes&) override {}
};

TEST(StreamHandlerStop, FailureOfAnyKindEndsTheThreadAndStopStillReturns) {
  StreamHandler handler(std::make_shared<OddlyFailingStream>());
  ASSERT_TRUE(waitUntil([&] { return !handler.running(); }));
  handler.stop();
}

TEST(StreamHandlerStop, StopFromASubscriberIsRefused) {
  Link link;
  std::atomic<bool> refused{false};
  auto stopper = makeSubscriber([&](const Record&) {
    try {
      // Called on the dispatching thread, stop() throws std::logic_error and leaves the handler
      // running.
      link.handler->stop();
    } catch (const std::logic_error&) {
      refused = true;
    }
    return false;
  });
  link.handler->subscribe(stopper);
  link.handler->subscribe(link.collector.subscriber);
  link.device->write(PARAM);
  ASSERT_TRUE(link.collector.waitFor(1));
  EXPECT_TRUE(refused.load());
  EXPECT_TRUE(link.handler->running());
}

}  // namespace
}  // namespace trov
