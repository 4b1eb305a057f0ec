/*
 * Drives the Messenger over an in-memory link: a Bench pairs a Messenger made without a Hub with a
 * scripted FakeDevice, whose script runs for each request frame and decides whether and when to
 * reply. Tests count what the host stream wrote and inspect the latency history, subscriber count
 * and progress. Concurrent invoke calls go through std::async to show that answers are paired by
 * predicate, not by order. Small Request subclasses that block on semaphores let a test decide
 * when the request thread moves on. Later groups cover stop(), the Hub constructor, a
 * pseudo-terminal serial link and thread labels.
 */
#include "proto/link/messenger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/testing/scratch_dir.h"
#include "base/thread_label.h"
#include "proto/wire/diagnostics.h"
#include "proto/wire/errors.h"
#include "proto/testing/fake_stream.h"
#include "proto/device/hub.h"
#include "proto/testing/link_test_support.h"
#include "proto/wire/message.h"
#include "proto/wire/parser.h"
#include "proto/testing/pty_pair.h"
#include "proto/wire/result.h"
#include "proto/transport/streams.h"

namespace trov {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::FakeDevice;
using testing::FakeStream;
using testing::Frame;
using testing::paramPayload;
using testing::reqParam;
using testing::systemCommand;
using testing::waitUntil;

using Clock = std::chrono::steady_clock;

// The payload of a system command response: the command byte echoed back, then the result code.
// Scripts pass the request's first payload byte so the reply mirrors the request.
Bytes commandResponse(std::uint8_t command, std::uint8_t result) { return Bytes{command, result}; }

// Accepts any system command response, whatever command it echoes, so one such record can satisfy
// several attempts waiting at the same time.
const Predicate ANY_COMMAND_RESPONSE = [](const Record& r) {
  return listen(Message::SYSTEM_COMMAND_RESPONSE, r);
};

Predicate paramNumber(std::int64_t number) {
  return [number](const Record& r) {
    // A PARAM_INFO record is accepted whatever its number; a PARAM record only when its number
    // field equals `number`.
    return listen({Message::PARAM, Message::PARAM_INFO}, r, [&](const Record& a) {
      return a.id == Message::PARAM_INFO || a.integer("number") == number;
    });
  };
}

// A Messenger on one end of an in-memory link and a scripted device on the
// other. The device is destroyed first, then the Messenger is stopped.
struct Bench {
  // The host end gets a 2 ms read timeout, so each read made on it returns quickly. The device is
  // attached only after the Messenger's receive thread is already reading.
  explicit Bench(FakeDevice::Script script = {}) {
    auto [h, d] = FakeStream::makePair();
    host = h;
    host->setReadTimeout(2ms);
    messenger = std::make_unique<Messenger>(host, Messenger::withoutHub);
    device = std::make_unique<FakeDevice>(d, std::move(script));
  }
  // The device is stopped first, so no reply arrives while the Messenger shuts down. The members
  // are declared so that the device is also destroyed before the Messenger.
  ~Bench() {
    device->stop();
    messenger->stop();
  }
  std::shared_ptr<FakeStream> host;
  std::unique_ptr<Messenger> messenger;
  std::unique_ptr<FakeDevice> device;
};

// A device that answers REQ_PARAM n with PARAM n.
void answerParams(FakeDevice& device, const Frame& request) {
  if (request.id == Message::REQ_PARAM) {
    // at(0) throws on an empty REQ_PARAM payload. The reply carries value n/2 and name "P" plus n;
    // for example, n = 5 gives 2.5 and "P5".
    const std::uint8_t n = request.payload.at(0);
    device.reply(Message::PARAM, paramPayload(n, float(n) / 2, "P" + std::to_string(n)));
  }
}

// ---- listen ----

TEST(Listen, MatchesIdsAndDefersToTheHandler) {
  Record param(Message::PARAM);
  Record info(Message::PARAM_INFO);
  auto yes = [](const Record&) { return true; };
  auto no = [](const Record&) { return false; };
  // The id check comes before the handler, so a handler that says yes cannot rescue a record of
  // the wrong id, and an empty id list matches nothing.
  struct Case {
    bool got;
    bool want;
  } cases[] = {
      {listen(Message::PARAM, param), true},
      {listen(Message::PARAM, info), false},
      {listen(Message::PARAM, param, no), false},
      {listen(Message::PARAM, info, yes), false},
      {listen({Message::PARAM, Message::PARAM_INFO}, info), true},
      {listen({Message::PARAM, Message::PARAM_INFO}, info, no), false},
      {listen({Message::REQ_PARAM, Message::PARAM}, info, yes), false},
      {listen(std::vector<std::uint8_t>{}, param), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// ---- the retry road ----

struct RetryCase {
  const char* name;
  int retries;
  int answerOnAttempt;  // 0: never
  // Request frames expected on the wire, fillers not counted.
  std::size_t writes;
  bool answered;
};

class MessengerRetries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(MessengerRetries, ResendsTheSameRecordUntilAnswered) {
  const RetryCase& c = GetParam();
  Bench bench([&](FakeDevice& device, const Frame& request) {
    // requestCount counts the frames the device has seen, so only the answerOnAttempt-th frame
    // gets a reply, carrying result 0.
    if (c.answerOnAttempt != 0 && device.requestCount() == std::size_t(c.answerOnAttempt)) {
      device.reply(Message::SYSTEM_COMMAND_RESPONSE, commandResponse(request.payload[0], 0));
    }
  });
  // Short waits where nothing will come; room for a loaded machine where an
  // answer is due.
  const double timeout = c.answerOnAttempt == 0 ? 0.05 : 0.25;
  auto response =
      bench.messenger->invoke(systemCommand(18), ANY_COMMAND_RESPONSE, c.retries, timeout);

  EXPECT_EQ(response.has_value(), c.answered);
  // The request, again and again; after the first unanswered attempt (and
  // only then) the filler that ends a frame the device may be stuck in.
  const auto all = bench.host->writes();
  std::vector<Bytes> writes;
  std::vector<std::size_t> fillersAfter;  // requests written before each filler
  for (const auto& w : all) {
    // A write made of FILLER_SIZE copies of FILLER_BYTE is the filler. fillersAfter records how
    // many requests came before each filler, so {1} means one filler, between the first and second
    // attempt.
    if (w == Bytes(StreamHandler::FILLER_SIZE, StreamHandler::FILLER_BYTE)) {
      fillersAfter.push_back(writes.size());
    } else {
      writes.push_back(w);
    }
  }
  EXPECT_EQ(writes.size(), c.writes);
  for (const auto& w : writes) EXPECT_EQ(w, writes.front());
  // With one write or none there is no second attempt and so no filler. A silent device with four
  // attempts yields {1}.
  EXPECT_EQ(fillersAfter, c.writes > 1 ? std::vector<std::size_t>{1} : std::vector<std::size_t>{});
  // Only an answered attempt adds a round-trip time; unanswered attempts add nothing.
  EXPECT_EQ(bench.messenger->latency().size(), c.answered ? 1u : 0u);
  // Each attempt forgets its proxy subscriber, answered or not.
  EXPECT_EQ(bench.messenger->handler->subscriberCount(), 0u);
}

// ZeroRetriesSendsNothing: invoke's attempt loop never runs, so although the script would answer,
// nothing is written.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessengerRetries,
    ::testing::Values(RetryCase{"SilentDeviceGetsEveryAttempt", 4, 0, 4, false},
                      RetryCase{"AnswerOnFirstAttempt", 4, 1, 1, true},
                      RetryCase{"AnswerOnThirdAttemptSkipsTheFourth", 4, 3, 3, true},
                      RetryCase{"AnswerOnLastAttempt", 2, 2, 2, true},
                      RetryCase{"ZeroRetriesSendsNothing", 0, 1, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Messenger, DefaultsAreReadWhenARequestIsMade) {
  Bench bench;  // silent
  // Set after the Messenger was made; invoke reads them at call time.
  bench.messenger->defaultRetryCount = 3;
  bench.messenger->defaultTimeout = 0.02;
  EXPECT_FALSE(bench.messenger->invoke(systemCommand(1), ANY_COMMAND_RESPONSE));
  // Three attempts of 0.02 s plus the single filler after the first unanswered one make four
  // writes.
  EXPECT_EQ(bench.host->writeCount(), 3u + 1u);  // three attempts and one filler
}

TEST(Messenger, WithoutPredicateSendsOnceAndDoesNotWait) {
  Bench bench;
  // Without a predicate, invoke writes once, subscribes nothing and returns none at once.
  EXPECT_FALSE(bench.messenger->invoke(systemCommand(19)));
  EXPECT_EQ(bench.host->writeCount(), 1u);
  EXPECT_EQ(bench.messenger->handler->subscriberCount(), 0u);
}

TEST(Messenger, ErrorAnswerIsAnAnswer) {
  Bench bench([](FakeDevice& d, const Frame& r) {
    // A COMMAND_ERROR result still satisfies the predicate, so the first attempt ends the call
    // with no retry and no filler.
    d.reply(Message::SYSTEM_COMMAND_RESPONSE, commandResponse(r.payload[0], Result::COMMAND_ERROR));
  });
  auto response = bench.messenger->invoke(systemCommand(3), ANY_COMMAND_RESPONSE, 4, 1.0);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->integer("result"), Result::COMMAND_ERROR);
  EXPECT_EQ(bench.host->writeCount(), 1u);
}

TEST(Messenger, UnsendableRecordFailsTheCallerAndLeavesNoSubscriber) {
  Bench bench;
  // PARAM_INFO cannot be sent from the host, so send() throws ProtocolError. With a predicate,
  // genericHandler forgets its proxy before rethrowing, which leaves no subscriber behind.
  EXPECT_THROW(bench.messenger->invoke(Record(Message::PARAM_INFO), ANY_COMMAND_RESPONSE),
               ProtocolError);
  EXPECT_THROW(bench.messenger->invoke(Record(Message::PARAM_INFO)), ProtocolError);
  EXPECT_EQ(bench.messenger->handler->subscriberCount(), 0u);
  EXPECT_EQ(bench.host->writeCount(), 0u);
}

// ---- COMMAND_QUEUED ----

struct QueuedCase {
  const char* name;
  // Each reply is scheduled with its own delay after the request arrives.
  std::vector<std::pair<double, std::uint8_t>> answers;  // (delay, result)
  double timeout;
  std::uint8_t expected;
  double minLatency;  // the answer cannot have come earlier
};

class MessengerQueued : public ::testing::TestWithParam<QueuedCase> {};

TEST_P(MessengerQueued, InterimAnswerKeepsTheAttemptWaiting) {
  const QueuedCase& c = GetParam();
  Bench bench([&](FakeDevice& device, const Frame& request) {
    for (const auto& [delay, result] : c.answers) {
      device.replyAfter(delay, Message::SYSTEM_COMMAND_RESPONSE,
                        commandResponse(request.payload[0], result));
    }
  });
  const auto start = Clock::now();
  // One attempt only, so a retry cannot produce the final answer: the waiting must happen inside
  // that one attempt.
  auto response = bench.messenger->invoke(systemCommand(1), ANY_COMMAND_RESPONSE, 1, c.timeout);
  const double elapsed = secondsBetween(start, Clock::now());

  ASSERT_TRUE(response);
  EXPECT_EQ(response->integer("result"), c.expected);
  EXPECT_EQ(bench.host->writeCount(), 1u);
  ASSERT_EQ(bench.messenger->latency().size(), 1u);
  EXPECT_GE(bench.messenger->latency()[0], c.minLatency);
  EXPECT_GE(elapsed, c.minLatency);
}

// FinalAnswerAfterQueued: the result-16 answer at 0.01 s keeps the attempt waiting for the 0 at
// 0.15 s. NoFinal: only 16 comes, so the attempt waits out the full 0.3 s and returns it.
// Repeated: the second 16 releases the semaphore again, but the loop keeps waiting for the 2.
// Burst: both answers arrive at 0.02 s, and the last stored record is returned.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessengerQueued,
    ::testing::Values(
        QueuedCase{"FinalAnswerAfterQueued", {{0.01, 16}, {0.15, 0}}, 0.6, 0, 0.15},
        QueuedCase{"NoFinalAnswerReturnsQueuedAfterTheTimeout", {{0.01, 16}}, 0.3, 16, 0.3},
        QueuedCase{
            "RepeatedQueuedDoesNotEndTheWait", {{0.01, 16}, {0.05, 16}, {0.15, 2}}, 0.6, 2, 0.15},
        QueuedCase{"QueuedArrivingWithFinalInOneBurst", {{0.02, 16}, {0.02, 0}}, 0.6, 0, 0.02}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- latency ----

TEST(MessengerLatency, HistoryIsNewestFirstAndCutAtOneHundred) {
  Bench bench;
  // Values 0 to 149 are each pushed to the front. The history keeps the newest 100, so 149 is
  // first and 50 is last.
  for (int i = 0; i < 150; ++i) bench.messenger->addLatency(i);
  const auto history = bench.messenger->latency();
  ASSERT_EQ(history.size(), Messenger::LATENCY_HISTORY);
  EXPECT_EQ(history.front(), 149);
  EXPECT_EQ(history.back(), 50);
}

TEST(MessengerLatency, AnsweredAttemptsFillTheHistoryUnansweredOnesAddNothing) {
  Bench bench(answerParams);
  for (int i = 0; i < 150; ++i) {
    // i % 200 equals i here, so each request has its own number and matches only its own answer.
    ASSERT_TRUE(bench.messenger->invoke(reqParam(i % 200), paramNumber(i % 200), 1, 1.0));
  }
  const auto history = bench.messenger->latency();
  ASSERT_EQ(history.size(), Messenger::LATENCY_HISTORY);
  // A silent request adds nothing.
  bench.device->stream()->setSilent(true);
  // Two unanswered attempts on a silent link leave the history unchanged, entry for entry.
  EXPECT_FALSE(bench.messenger->invoke(reqParam(1), paramNumber(1), 2, 0.02));
  EXPECT_EQ(bench.messenger->latency(), history);
}

TEST(MessengerLatency, SlowAnswerComesFirstUntilNewerOnes) {
  std::atomic<int> seen{0};
  Bench bench([&](FakeDevice& d, const Frame& r) {
    // Only the first reply is delayed by 0.1 s. Once the second request is answered, that slow
    // entry moves to index 1, since the history is newest first.
    d.replyAfter(seen++ == 0 ? 0.1 : 0.0, Message::PARAM, paramPayload(r.payload[0], 1.0f, "A"));
  });
  ASSERT_TRUE(bench.messenger->invoke(reqParam(0), paramNumber(0), 1, 1.0));
  EXPECT_GE(bench.messenger->latency().front(), 0.1);
  ASSERT_TRUE(bench.messenger->invoke(reqParam(1), paramNumber(1), 1, 1.0));
  ASSERT_EQ(bench.messenger->latency().size(), 2u);
  EXPECT_GE(bench.messenger->latency()[1], 0.1);
}

TEST(Messenger, BlockingRequestFromACallbackIsRefusedAtOnce) {
  Bench bench(answerParams);
  std::atomic<bool> refused{false};
  // Runs on the receive thread when PARAM 1 arrives. Its nested blocking invoke throws logic_error
  // before sending anything.
  auto nested = makeSubscriber([&](const Record& r) {
    if (r.id != Message::PARAM || r.integer("number") != 1) return false;
    try {
      bench.messenger->invoke(reqParam(2), paramNumber(2), 4, 1.0);
    } catch (const std::logic_error&) {
      refused = true;
    }
    return true;
  });
  bench.messenger->subscribe(nested);
  ASSERT_TRUE(bench.messenger->invoke(reqParam(1), paramNumber(1), 1, 1.0));
  ASSERT_TRUE(waitUntil([&] { return refused.load(); }));
  bench.messenger->forget(nested);
  // Only the outer REQ_PARAM reached the wire; the refused nested request wrote nothing.
  EXPECT_EQ(bench.host->writeCount(), 1u);
}

// ---- pairing ----

TEST(Messenger, ConcurrentBlockingRequestsArePairedByPredicateNotOrder) {
  // Answers come back in reverse order of arrival, in one burst.
  std::mutex m;
  std::vector<std::uint8_t> held;
  // The script holds request numbers until all four have arrived, then replies in reverse order in
  // one burst.
  Bench bench([&](FakeDevice& d, const Frame& r) {
    std::lock_guard lock(m);
    held.push_back(r.payload[0]);
    if (held.size() == 4) {
      for (auto it = held.rbegin(); it != held.rend(); ++it) {
        d.reply(Message::PARAM, paramPayload(*it, float(*it), "N"));
      }
    }
  });
  std::vector<std::future<std::optional<Record>>> results;
  for (int n = 10; n < 14; ++n) {
    results.push_back(std::async(std::launch::async, [&, n] {
      return bench.messenger->invoke(reqParam(n), paramNumber(n), 1, 2.0);
    }));
  }
  for (int i = 0; i < 4; ++i) {
    auto r = results[i].get();
    ASSERT_TRUE(r);
    // Each future gets the answer with its own number, whatever order the replies came in.
    EXPECT_EQ(r->integer("number"), 10 + i);
  }
}

TEST(Messenger, OneRecordEndsEveryAttemptItSatisfies) {
  Bench bench([](FakeDevice& d, const Frame&) {
    // The reply is sent only when the second frame arrives, so both attempts are subscribed by
    // then. Both predicates accept it, and each attempt's state stores the same record.
    if (d.requestCount() == 2) d.reply(Message::SYSTEM_COMMAND_RESPONSE, commandResponse(7, 0));
  });
  auto a = std::async(std::launch::async, [&] {
    return bench.messenger->invoke(systemCommand(1), ANY_COMMAND_RESPONSE, 1, 2.0);
  });
  auto b = std::async(std::launch::async, [&] {
    return bench.messenger->invoke(systemCommand(3), ANY_COMMAND_RESPONSE, 1, 2.0);
  });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, *rb);
}

// ---- the queue ----

TEST(MessengerQueue, RequestsRunInQueueOrderAndCallbacksRunOnTheReceiveThread) {
  Bench bench([](FakeDevice& d, const Frame& r) {
    // Request 2 gets no answer: with two attempts of 0.05 s it is written twice, then the request
    // thread goes on to 3.
    if (r.payload[0] != 2) answerParams(d, r);  // 2 is never answered
  });
  std::mutex m;
  std::vector<int> answered;
  std::set<std::thread::id> callbackThreads;
  for (int n = 0; n < 5; ++n) {
    bench.messenger->invokeAsync(
        reqParam(n),
        [&, n](const Record& r) {
          return listen(Message::PARAM, r, [&](const Record& a) {
            if (a.integer("number") != n) return false;
            std::lock_guard lock(m);
            answered.push_back(n);
            callbackThreads.insert(std::this_thread::get_id());
            return true;
          });
        },
        2, 0.05);
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(m);
    return answered.size() == 4;
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(answered, (std::vector<int>{0, 1, 3, 4}));
  // Every predicate ran on one and the same thread, and that thread is not the test's.
  EXPECT_EQ(callbackThreads.size(), 1u);
  EXPECT_EQ(callbackThreads.count(std::this_thread::get_id()), 0u);
  // The device saw the requests in queue order, the silent one twice.
  std::vector<int> order;
  for (const auto& f : bench.device->requests()) order.push_back(f.payload[0]);
  // Queue order as seen by the device, with the silent request's two attempts back to back.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 2, 3, 4}));
}

TEST(MessengerQueue, DefaultsAreTakenWhenQueued) {
  Bench bench;  // silent
  Semaphore gate;
  struct Blocker : Request {
    explicit Blocker(Semaphore& g) : gate(g) {}
    void handle() override { gate.tryAcquireFor(2s); }
    Semaphore& gate;
  };
  // Blocker holds the request thread, so the GenericRequest below waits in the queue while
  // defaultRetryCount changes from 2 to 6.
  bench.messenger->invokeAsync(std::make_shared<Blocker>(gate));
  bench.messenger->defaultRetryCount = 2;
  bench.messenger->defaultTimeout = 0.02;
  // The defaults are taken here: two attempts of 0.02 s.
  bench.messenger->invokeAsync(systemCommand(1), ANY_COMMAND_RESPONSE);
  bench.messenger->defaultRetryCount = 6;
  gate.release();
  ASSERT_TRUE(bench.host->waitForWrites(2, 2000ms));
  std::this_thread::sleep_for(100ms);
  // GenericRequest::handle sends no filler between attempts, so two attempts give exactly two
  // writes. The pause gives any third attempt time to show up.
  EXPECT_EQ(bench.host->writeCount(), 2u);
}

TEST(MessengerQueue, FailingRequestIsReportedAndTheQueueGoesOn) {
  Bench bench(answerParams);
  struct Thrower : Request {
    void handle() override { throw std::runtime_error("chunk refused"); }
  };
  verboseEnabled = true;
  ::testing::internal::CaptureStderr();
  std::atomic<bool> done{false};
  // Thrower fails in handle(). The unsendable record then makes send() throw inside
  // genericHandler. The request thread catches both, prints them on the verbose channel and still
  // runs the third request.
  bench.messenger->invokeAsync(std::make_shared<Thrower>());
  bench.messenger->invokeAsync(Record(Message::PARAM_INFO), ANY_COMMAND_RESPONSE);  // unsendable
  bench.messenger->invokeAsync(reqParam(5), [&](const Record& r) {
    return listen(Message::PARAM, r, [&](const Record&) { return done = true; });
  });
  const bool ok = waitUntil([&] { return done.load(); });
  verboseEnabled = false;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_NE(err.find("Request failed: chunk refused"), std::string::npos) << err;
  // Two different "Request failed: " lines, one for each failing request.
  EXPECT_NE(err.find("Request failed: "), err.rfind("Request failed: ")) << err;
}

TEST(MessengerQueue, NullRequestIsRefusedAndQueuesNothing) {
  Bench bench;
  EXPECT_THROW(bench.messenger->invokeAsync(std::shared_ptr<Request>()), std::invalid_argument);
  EXPECT_EQ(bench.messenger->queueLength(), 0u);
  // Nothing is in hand, so progress is the idle (1.0, 0, 0).
  EXPECT_EQ(bench.messenger->getProgress(), (Progress{1.0, 0, 0}));
}

// ---- progress ----

TEST(MessengerProgress, CountsRequestsLeftTheQueueSinceTheLastReset) {
  // The device holds every request but the first; the test answers them.
  Bench bench([](FakeDevice& d, const Frame& r) {
    // The script answers only the first frame; the test answers the others itself.
    if (d.requestCount() == 1) answerParams(d, r);
  });
  auto& m = *bench.messenger;
  EXPECT_EQ(m.getProgress(), (Progress{1.0, 0, 0}));
  for (int n = 0; n < 3; ++n) m.invokeAsync(reqParam(n), paramNumber(n), 1, 5.0);

  ASSERT_TRUE(bench.device->waitForRequests(2, 2000ms));
  // Request 0 is done and request 1 is in hand; the one in hand counts as completed, so 2 of 3
  // have left the queue.
  EXPECT_EQ(m.getProgress(), (Progress{2.0 / 3.0, 2, 3}));

  bench.device->reply(Message::PARAM, paramPayload(1, 0, "B"));
  ASSERT_TRUE(bench.device->waitForRequests(3, 2000ms));
  EXPECT_EQ(m.getProgress(), (Progress{1.0, 3, 3}));
  m.resetProgress();
  // resetProgress sets the total to the 0 requests still waiting, so the result is (1.0, 0, 0)
  // even though request 2 is in hand.
  EXPECT_EQ(m.getProgress(), (Progress{1.0, 0, 0}));

  bench.device->reply(Message::PARAM, paramPayload(2, 0, "C"));
  // A third latency entry means request 2 was answered too.
  ASSERT_TRUE(waitUntil([&] { return m.latency().size() == 3; }));
  EXPECT_EQ(m.getProgress(), (Progress{1.0, 0, 0}));
}

TEST(MessengerProgress, RequestWithItsOwnProgressReportsIt) {
  struct Transfer : Request {
    Semaphore started, finish;
    void handle() override {
      started.release();
      finish.tryAcquireFor(2s);
    }
    std::optional<Progress> getProgress() const override { return Progress{0.25, 12, 48}; }
  };
  struct Plain : Request {
    Semaphore started, finish;
    void handle() override {
      started.release();
      finish.tryAcquireFor(2s);
    }
  };
  Bench bench;
  auto transfer = std::make_shared<Transfer>();
  auto plain = std::make_shared<Plain>();
  bench.messenger->invokeAsync(transfer);
  bench.messenger->invokeAsync(plain);
  ASSERT_TRUE(transfer->started.tryAcquireFor(2s));
  EXPECT_EQ(bench.messenger->getProgress(), (Progress{0.25, 12, 48}));
  transfer->finish.release();
  ASSERT_TRUE(plain->started.tryAcquireFor(2s));
  // Plain is not a GenericRequest and has no progress of its own, so getProgress falls back to the
  // idle value while Plain is in hand.
  EXPECT_EQ(bench.messenger->getProgress(), (Progress{1.0, 0, 0}));
  plain->finish.release();
}

// ---- stopping ----

TEST(MessengerStop, StopWakesWaitingRequestsAndDropsTheQueue) {
  Bench bench;  // silent
  auto& m = *bench.messenger;
  std::atomic<int> extraHandled{0};
  struct Counting : Request {
    explicit Counting(std::atomic<int>& c) : count(c) {}
    void handle() override { ++count; }
    std::atomic<int>& count;
  };
  // Each wait lasts 30 s, so only stop() can end them within the test.
  m.invokeAsync(systemCommand(1), ANY_COMMAND_RESPONSE, 4, 30.0);
  m.invokeAsync(std::make_shared<Counting>(extraHandled));
  m.invokeAsync(systemCommand(3), ANY_COMMAND_RESPONSE, 4, 30.0);
  auto blocking = std::async(std::launch::async, [&] {
    return m.invoke(systemCommand(4), ANY_COMMAND_RESPONSE, 4, 30.0);
  });
  // Two frames seen means the first queued request and the blocking invoke are both waiting.
  // Counting and the second queued request are still in the queue.
  ASSERT_TRUE(bench.device->waitForRequests(2, 2000ms));

  const auto start = Clock::now();
  m.stop();
  const double took = secondsBetween(start, Clock::now());
  EXPECT_FALSE(blocking.get());
  // Four attempts of 30 s would take 120 s. stop() releases the registered waits, and the attempt
  // loops check stopping(), so none of them tries again.
  EXPECT_LT(took, 10.0);  // the waits alone would have lasted 120 s
  EXPECT_EQ(extraHandled.load(), 0);
  EXPECT_EQ(m.queueLength(), 0u);
  // The cleared queue never reached the device: Counting did not run and the second queued request
  // was never written.
  EXPECT_EQ(bench.device->requestCount(), 2u);
  // stopped_ makes the second call return at once. Any later invoke skips its attempt loop,
  // because stopping() is already true.
  m.stop();  // again: returns at once

  // After stop nothing waits any more.
  EXPECT_FALSE(m.invoke(systemCommand(5), ANY_COMMAND_RESPONSE, 4, 30.0));
}

TEST(MessengerStop, StopFromTheRequestThreadIsRefused) {
  Bench bench;
  struct Stopper : Request {
    explicit Stopper(Messenger& m) : messenger(m) {}
    void handle() override {
      try {
        // Runs on the request thread, where stop() throws logic_error instead of joining its own
        // thread. The Bench later stops the Messenger normally.
        messenger.stop();
      } catch (const std::logic_error&) {
        refused = true;
      }
    }
    Messenger& messenger;
    std::atomic<bool> refused{false};
  };
  auto stopper = std::make_shared<Stopper>(*bench.messenger);
  bench.messenger->invokeAsync(stopper);
  ASSERT_TRUE(waitUntil([&] { return stopper->refused.load(); }));
}

TEST(MessengerStop, StopFromTheReceiveThreadWhileAnotherThreadStopsIsRefusedAtOnce) {
  Bench bench;
  Messenger& m = *bench.messenger;
  Semaphore inside, stopperStarted;
  std::atomic<bool> refused{false};
  const Subscriber subscriber = makeSubscriber([&](const Record&) {
    // Acts only on the first record that arrives.
    if (inside.available() > 0 || refused) return false;
    inside.release();
    // Another thread is inside stop() by now, waiting for this one to end.
    stopperStarted.tryAcquireFor(5s);
    // Gives the stopper time to get inside stop(), where it holds the stop lock and waits for this
    // receive thread. The receive-thread check in stop() comes before that lock, so this call
    // throws instead of blocking.
    std::this_thread::sleep_for(100ms);
    try {
      m.stop();
    } catch (const std::logic_error&) {
      refused = true;
    }
    return false;
  });
  m.subscribe(subscriber);
  bench.device->reply(Message::PARAM, paramPayload(1, 0.5f, "P1"));
  ASSERT_TRUE(inside.tryAcquireFor(5s));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stopperStarted.release();
    m.stop();
    stopped = true;
  });
  if (!waitUntil([&] { return stopped.load(); }, 10s)) {
    // Both threads wait for each other; nothing can end them.
    std::fprintf(stderr, "Messenger::stop deadlocked between the receive thread and a stopper\n");
    // The two threads would wait for each other forever and could never be joined, so the process
    // exits.
    std::_Exit(1);
  }
  stopper.join();
  EXPECT_TRUE(refused.load());
}

// ---- the Hub ----

TEST(MessengerHub, HubIsMadeWithTheCacheAndSendsNothing) {
  const base::testing::ScratchDir scratch;
  const auto dir = scratch.path() / "cache";
  auto [host, device] = FakeStream::makePair();
  {
    Messenger m(host, dir);
    ASSERT_TRUE(m.hub);
    EXPECT_EQ(&m.hub->messenger, &m);
    // Making the Hub creates the cache directory.
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // Before connect(), the Hub has no component at 0.
    EXPECT_EQ(m[0], nullptr);  // no components before connect
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(host->writeCount(), 0u);
  }
}

TEST(MessengerHub, HubFailureStopsTheReceiveThreadBeforeReachingTheCaller) {
  auto [host, device] = FakeStream::makePair();
  host->setReadTimeout(1ms);
  // This cache path cannot be created, so making the Hub fails.
  const std::filesystem::path unreachable = "/nonexistent-zalt-parent/deeper/cache";
  EXPECT_ANY_THROW(Messenger(host, unreachable));
  const auto reads = host->readCount();
  std::this_thread::sleep_for(30ms);
  // The constructor stopped the receive thread before rethrowing. With a 1 ms read timeout, a
  // running reader would have read many times in 30 ms.
  EXPECT_EQ(host->readCount(), reads);  // nobody reads the stream any more
}

// ---- a real serial link ----

// Plays a device on the master side of a pseudo-terminal: answers REQ_PARAM
// unless told to stay silent, and counts the frames it got.
class PtyDevice {
 public:
  // pty_ and stop_ are declared before thread_, so they are set up before run() starts on the new
  // thread.
  explicit PtyDevice(testing::PtyPair& pty) : pty_(pty), thread_([this] { run(); }) {}
  ~PtyDevice() {
    // run() polls with 5 ms reads, so it sees the flag soon and the join returns.
    stop_ = true;
    thread_.join();
  }
  std::atomic<bool> silent{false};
  std::atomic<int> frames{0};

 private:
  void run() {
    Parser parser;
    while (!stop_) {
      const Bytes bytes = pty_.readMaster(256, 5ms);
      std::size_t off = 0;
      while (off < bytes.size()) {
        // process() returns the number of bytes it consumed. Parsing goes on until a frame is
        // DONE, and each finished frame is counted.
        off += parser.process(bytes.data() + off, bytes.size() - off);
        if (parser.state() != Parser::State::DONE) continue;
        ++frames;
        if (!silent && parser.packet().id == Message::REQ_PARAM) {
          // The first data byte of a REQ_PARAM is the parameter number that the reply echoes.
          const std::uint8_t n = parser.packet().data[0];
          pty_.writeMaster(testing::paramFrame(n, 2.5f, "BAUD"));
        }
      }
    }
  }
  testing::PtyPair& pty_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(MessengerSerial, RequestsOverAPseudoTerminal) {
  testing::PtyPair pty;
  PtyDevice device(pty);
  // A real serial stream on the slave side of the pseudo-terminal, at 115200 baud.
  Messenger messenger(std::make_shared<SerialStream>(pty.slavePath, 115200), Messenger::withoutHub);

  auto answer = messenger.invoke(reqParam(7), paramNumber(7), 4, 0.5);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text("name"), "BAUD");
  EXPECT_DOUBLE_EQ(answer->number("value"), 2.5);

  device.silent = true;
  const int before = device.frames;
  EXPECT_FALSE(messenger.invoke(reqParam(8), paramNumber(8), 3, 0.05));
  // All three attempts reach the device, although none of them is answered.
  ASSERT_TRUE(waitUntil([&] { return device.frames == before + 3; }));
  messenger.stop();
  EXPECT_EQ(messenger.handler->getMessageCounters(), (MessageCounters{1, 4, 0}));
}

// The link's threads work for whoever made the Messenger: what they print or
// announce carries its label, also after the maker's scope has ended.
TEST(MessengerThreads, ReceiveAndRequestThreadsTakeTheMakersLabel) {
  struct Seen {
    std::mutex mutex;
    std::string receive, request;
  };
  // Held by shared_ptr, so the subscriber and the Labelled request keep it alive for as long as
  // they hold it.
  auto seen = std::make_shared<Seen>();
  std::optional<Bench> bench;
  {
    // The Messenger and its threads are made inside this scope. The check after the block shows
    // the label has ended on the test's thread.
    base::LabelScope scope("b3");
    bench.emplace(answerParams);
  }
  ASSERT_EQ(base::thread_label(), "");
  bench->messenger->subscribe(makeSubscriber([seen](const Record&) {
    std::lock_guard lock(seen->mutex);
    seen->receive = base::thread_label();
    return false;
  }));
  struct Labelled : Request {
    explicit Labelled(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    void handle() override {
      std::lock_guard lock(seen->mutex);
      seen->request = base::thread_label();
    }
    std::shared_ptr<Seen> seen;
  };
  bench->messenger->invokeAsync(std::make_shared<Labelled>(seen));
  // The answer to this invoke passes through the subscriber on the receive thread. Labelled has
  // run on the request thread before it.
  ASSERT_TRUE(bench->messenger->invoke(reqParam(4), paramNumber(4), 4, 0.5));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(seen->mutex);
    return !seen->request.empty() && !seen->receive.empty();
  }));
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->receive, "b3");
  EXPECT_EQ(seen->request, "b3");
}

}  // namespace
}  // namespace trov
