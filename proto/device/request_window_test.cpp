// The request window over a scripted link with a clock of its own: every
// send, answer and time-out happens at a known time, and nothing sleeps.
#include "proto/device/request_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proto/link/stream_handler.h"
#include "proto/wire/message.h"
#include "proto/wire/parser.h"

namespace trov {
namespace {

std::size_t frameSize(const Record& record) {
  return Parser::create(record.id, Message::outputParsers.at(record.id)(record)).size();
}

Record readOf(int number) {
  Record packet(Message::REQ_PARAM);
  packet.set("number", std::int64_t{number});
  return packet;
}

Record answerOf(int number) {
  Record answer(Message::PARAM);
  answer.set("number", std::int64_t{number})
      .set("value", static_cast<double>(number))
      .set("name", "P" + std::to_string(number));
  return answer;
}

std::vector<WindowRequest> reads(int count, int first = 0) {
  std::vector<WindowRequest> requests;
  for (int number = first; number < first + count; ++number) {
    requests.push_back(WindowRequest{readOf(number), number, [number](const Record& r) {
                                       return r.integer("number") == number;
                                     }});
  }
  return requests;
}

// A device behind a link, on a clock the test owns. Each frame written
// takes its line time at `rate` (none at 0), the device answers a read
// `turnaround` seconds after the request is whole (unless `answers` says
// otherwise), and the answer takes its line time on the way back; answers
// come back one after another, in order.
class ScriptedLink : public RequestLink {
 public:
  struct Sent {
    std::optional<int> number;  // none: filler
    double at = 0;
    std::size_t bytes = 0;
    double quiet = 0;  // since the last byte received
  };

  double clock = 100.0;
  int rate = 0;
  double turnaround = 0.002;
  // The k-th read of `number` (0: the first): whether it is answered, and
  // after how long (default: turnaround).
  std::function<std::optional<double>(int number, int k)> answers;
  // Ends the run at this time (the Messenger stopping).
  double stopAt = std::numeric_limits<double>::infinity();
  // The calling process is stopped at pauseAt for pauseFor seconds.
  double pauseAt = std::numeric_limits<double>::infinity();
  double pauseFor = 0;

  std::vector<Sent> sent;
  std::vector<double> history;

  double now() const override { return clock; }
  bool stopping() const override { return clock >= stopAt; }

  std::size_t send(const Record& packet) override {
    const std::size_t bytes = frameSize(packet);
    const int number = static_cast<int>(packet.integer("number"));
    sent.push_back(Sent{number, clock, bytes});
    const double whole = occupyLine(bytes);
    const int k = reads_[number]++;
    std::optional<double> delay = turnaround;
    if (answers) delay = answers(number, k);
    if (delay) {
      const Record answer = answerOf(number);
      const double start = std::max(whole + *delay, returnFree_);
      returnFree_ = start + lineTime(frameSize(answer));
      pending_.emplace(returnFree_, answer);
    }
    return bytes;
  }

  std::size_t sendFiller() override {
    sent.push_back(Sent{std::nullopt, clock, StreamHandler::FILLER_SIZE, clock - lastReceived_});
    occupyLine(StreamHandler::FILLER_SIZE);
    return StreamHandler::FILLER_SIZE;
  }

  int baudrate() const override { return rate; }
  double lastReceived() const override { return lastReceived_; }
  void setBrokenFrameTimeout(double) override {}

  std::vector<Arrival> wait(double seconds) override {
    const double until = std::min(clock + std::max(0.0, seconds), stopAt);
    std::vector<Arrival> arrivals;
    const bool answerFirst = !pending_.empty() && pending_.begin()->first < pauseAt;
    if (clock < pauseAt && pauseAt <= until && !answerFirst) {
      // The process is not scheduled: it wakes late, and what came
      // meanwhile is handed on by the next wait.
      clock = std::max(until, pauseAt + pauseFor);
      pauseAt = std::numeric_limits<double>::infinity();
      return arrivals;
    }
    if (!pending_.empty() && pending_.begin()->first <= until) {
      clock = std::max(clock, pending_.begin()->first);
      while (!pending_.empty() && pending_.begin()->first <= clock) {
        arrivals.push_back(Arrival{pending_.begin()->second, pending_.begin()->first});
        lastReceived_ = pending_.begin()->first;
        pending_.erase(pending_.begin());
      }
      return arrivals;
    }
    clock = until;
    return arrivals;
  }

  std::vector<double> latency() const override { return history; }
  void addLatency(double seconds) override { history.insert(history.begin(), seconds); }

  // The times the requests for `number` were sent.
  std::vector<double> sendsOf(int number) const {
    std::vector<double> times;
    for (const Sent& s : sent) {
      if (s.number == number) times.push_back(s.at);
    }
    return times;
  }
  std::size_t fillers() const {
    return static_cast<std::size_t>(
        std::count_if(sent.begin(), sent.end(), [](const Sent& s) { return !s.number; }));
  }

 private:
  double lineTime(std::size_t bytes) const { return rate > 0 ? bytes * 10.0 / rate : 0.0; }
  double occupyLine(std::size_t bytes) {
    outFree_ = std::max(outFree_, clock) + lineTime(bytes);
    return outFree_;
  }

  std::map<int, int> reads_;
  std::multimap<double, Record> pending_;
  double outFree_ = 0;
  double returnFree_ = 0;
  double lastReceived_ = -std::numeric_limits<double>::infinity();
};

// A window over a scripted link, with the settings a Hub gives it by
// default.
struct WindowFixture {
  ScriptedLink link;
  std::shared_ptr<ParamLedger> ledger = std::make_shared<ParamLedger>();
  RequestWindow::Settings settings;

  std::vector<std::optional<Record>> run(int count) {
    RequestWindow window(link, ledger, ledger->newCall(), settings);
    return window.runPasses(reads(count));
  }
  static std::size_t answered(const std::vector<std::optional<Record>>& answers) {
    return static_cast<std::size_t>(std::count_if(answers.begin(), answers.end(),
                                                  [](const auto& a) { return a.has_value(); }));
  }
};

// The requests in flight when each was sent: counted from the send log and
// the known answer times of a device that answers everything.
std::size_t inFlightAtEachSend(const ScriptedLink& link, std::size_t index) {
  std::size_t flying = 0;
  const double at = link.sent[index].at;
  for (std::size_t j = 0; j < index; ++j) {
    // Answered no earlier than its turnaround after being sent.
    if (link.sent[j].number && link.sent[j].at + link.turnaround > at) ++flying;
  }
  return flying;
}

TEST(RequestWindow, GrowsFromItsStartToItsLimitAndSendsEachRequestOnce) {
  WindowFixture f;
  const auto answers = f.run(200);
  EXPECT_EQ(WindowFixture::answered(answers), 200u);
  EXPECT_EQ(f.link.sent.size(), 200u);  // no request twice, no filler
  // The first round is the start window; later rounds fill the limit.
  std::size_t most = 0;
  for (std::size_t i = 0; i < f.link.sent.size(); ++i) {
    most = std::max(most, inFlightAtEachSend(f.link, i));
  }
  EXPECT_EQ(inFlightAtEachSend(f.link, 3), 3u);
  EXPECT_EQ(inFlightAtEachSend(f.link, 4), 0u);  // the fifth waits for an answer
  EXPECT_EQ(most + 1, static_cast<std::size_t>(f.settings.limit));
}

TEST(RequestWindow, AnOvertakenRequestIsSentAgainBeforeItsTimeOut) {
  WindowFixture f;
  f.link.answers = [](int number, int k) -> std::optional<double> {
    if (number == 30 && k == 0) return std::nullopt;  // lost on the way
    return 0.002;
  };
  const auto answers = f.run(60);
  EXPECT_EQ(WindowFixture::answered(answers), 60u);
  const auto times = f.link.sendsOf(30);
  ASSERT_EQ(times.size(), 2u);
  RequestWindow probe(f.link, f.ledger, 0, f.settings);  // the turnaround it learned
  EXPECT_LT(times[1] - times[0], probe.timeout());
  EXPECT_EQ(f.link.fillers(), 0u);  // an overtaken request is no sign of a cut frame
}

TEST(RequestWindow, TimeOutsDoubleUpToSixteenTimesTheBaseAndOneSecond) {
  struct Case {
    const char* what;
    double turnaround;  // of the answers before the silence
  };
  for (const Case& c : {Case{"fast device: up to 16 x its time-out", 0.001},
                        Case{"slower device: up to one second", 0.04}}) {
    SCOPED_TRACE(c.what);
    WindowFixture f;
    f.settings.retries = 8;
    f.settings.limit = 1;
    f.settings.start = 1;
    f.link.turnaround = c.turnaround;
    // Ten answers teach the turnaround, then number 10 is never answered.
    f.link.answers = [&](int number, int) -> std::optional<double> {
      if (number == 10) return std::nullopt;
      return c.turnaround;
    };
    RequestWindow window(f.link, f.ledger, f.ledger->newCall(), f.settings);
    window.run(reads(10));
    const double base = window.timeout();
    window.run(reads(1, 10));
    const auto times = f.link.sendsOf(10);
    ASSERT_EQ(times.size(), 8u);
    const double cap = std::max(base, std::min(16 * base, 1.0));
    double expected = base;
    for (std::size_t k = 1; k < times.size(); ++k) {
      EXPECT_NEAR(times[k] - times[k - 1], std::min(expected, cap), 1e-9) << "attempt " << k;
      expected *= 2;
    }
    // An answer to a request sent once ends the back-off.
    f.link.answers = {};
    window.run(reads(1));
    EXPECT_LT(window.timeout(), 2 * base);
  }
}

TEST(RequestWindow, FillerGoesOutOncePerLossAndOnlyOnAQuietLine) {
  struct Case {
    const char* what;
    std::function<std::optional<double>(int, int)> answers;
    std::size_t least, most;  // fillers
    int start = 4;            // the first window
  };
  const Case cases[] = {
      {"the first request, alone in flight, is lost: the line is quiet when it times out",
       [](int number, int k) -> std::optional<double> {
         if (number == 0 && k == 0) return std::nullopt;
         return 0.001;
       },
       1, 1, 1},
      // Answers came just before: the device is not stuck in a frame, and
      // a filler now would only make the next answers late.
      {"the last request is lost right after answers came",
       [](int number, int k) -> std::optional<double> {
         if (number == 99 && k == 0) return std::nullopt;
         return 0.001;
       },
       0, 1},
      // The device answers in order: everything after 40 waits too. The
      // time-outs back off, so the filler goes out a few times, not once per
      // attempt.
      {"the device pauses for 0.3 s: answers come late",
       [](int number, int k) -> std::optional<double> {
         if (number == 40 && k == 0) return 0.3;
         return 0.001;
       },
       0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WindowFixture f;
    f.link.rate = 57600;
    f.link.answers = c.answers;
    f.settings.start = c.start;
    const auto answers = f.run(100);
    EXPECT_EQ(WindowFixture::answered(answers), 100u);
    EXPECT_GE(f.link.fillers(), c.least);
    EXPECT_LE(f.link.fillers(), c.most);
    const double fillerTime = StreamHandler::FILLER_SIZE * 10.0 / f.link.rate;
    for (const auto& sent : f.link.sent) {
      if (!sent.number) {
        EXPECT_GE(sent.quiet, fillerTime - 1e-9);
      }
    }
  }
}

TEST(RequestWindow, LineTimeOfWhatIsInFlightIsPartOfTheTimeOut) {
  // At a low rate a full window's bytes take longer on the line than the
  // device's turnaround: without counting them, requests would time out
  // and go out again with filler.
  for (const int rate : {9600, 38400, 57600, 115200}) {
    SCOPED_TRACE(rate);
    WindowFixture f;
    f.link.rate = rate;
    f.link.turnaround = 0.001;
    const auto answers = f.run(250);
    EXPECT_EQ(WindowFixture::answered(answers), 250u);
    EXPECT_EQ(f.link.sent.size(), 250u) << "a request was sent twice or filler went out";
  }
}

TEST(RequestWindow, APauseOfTheComputerLosesNoAnswer) {
  // The answers came in time; only the process that waits for them was not
  // scheduled for 0.3 s. Nothing is lost, so nothing is sent twice.
  WindowFixture f;
  f.link.rate = 115200;
  f.link.pauseAt = 100.05;
  f.link.pauseFor = 0.3;
  const auto answers = f.run(250);
  EXPECT_EQ(WindowFixture::answered(answers), 250u);
  EXPECT_GT(f.link.clock, 100.35);  // the pause happened during the run
  EXPECT_EQ(f.link.sent.size(), 250u);
}

TEST(RequestWindow, PassesAskAgainWhileTheyBringAnswersAndASilentDeviceEndsSoon) {
  {
    SCOPED_TRACE("answers on the second pass");
    WindowFixture f;
    f.settings.retries = 2;
    f.link.answers = [](int number, int k) -> std::optional<double> {
      if (number % 7 == 3 && k < 2) return std::nullopt;  // both attempts of pass one lost
      return 0.002;
    };
    const auto answers = f.run(50);
    EXPECT_EQ(WindowFixture::answered(answers), 50u);
    EXPECT_EQ(f.link.sendsOf(3).size(), 3u);
  }
  {
    SCOPED_TRACE("a silent device");
    WindowFixture f;
    f.link.answers = [](int, int) -> std::optional<double> { return std::nullopt; };
    const auto answers = f.run(100);
    EXPECT_EQ(WindowFixture::answered(answers), 0u);
    // Each pass gives up after a run of silent requests: far fewer than
    // every request's every attempt.
    EXPECT_LT(f.link.sent.size(), 3u * 16u * 4u);
    EXPECT_LT(f.link.clock - 100.0, 60.0);
  }
}

TEST(RequestWindow, AStoppingLinkEndsTheRunAtOnce) {
  WindowFixture f;
  f.link.answers = [](int, int) -> std::optional<double> { return std::nullopt; };
  f.link.stopAt = 100.5;
  const auto answers = f.run(100);
  EXPECT_EQ(WindowFixture::answered(answers), 0u);
  EXPECT_LE(f.link.clock, 100.5);
}

}  // namespace
}  // namespace trov
