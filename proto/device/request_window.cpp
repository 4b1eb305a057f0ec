#include "proto/device/request_window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <numeric>
#include <set>

#include "proto/link/stream_handler.h"

namespace trov {

namespace {

double steadySeconds(SteadyClock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// ---- MessengerRequestLink ----

MessengerRequestLink::MessengerRequestLink(Messenger& messenger,
                                           std::function<bool(const Record&)> accepts)
    : messenger_(messenger),
      inbox_(std::make_shared<Inbox>()),
      brokenFrameTimeout_(messenger.handler->brokenFrameTimeout()) {
  watch_ = makeSubscriber([inbox = inbox_, accepts = std::move(accepts)](const Record& r) {
    if (r.id != Message::PARAM || !accepts(r)) return false;
    {
      base::Lock lock(inbox->mutex);
      inbox->arrivals.push_back(Arrival{r, steadySeconds(SteadyClock::now())});
    }
    inbox->sem.release();
    return false;
  });
  messenger_.subscribe(watch_);
}

MessengerRequestLink::~MessengerRequestLink() {
  messenger_.forget(watch_);
  messenger_.handler->setBrokenFrameTimeout(brokenFrameTimeout_);
}

double MessengerRequestLink::now() const { return steadySeconds(SteadyClock::now()); }

bool MessengerRequestLink::stopping() const { return messenger_.stopping(); }

std::size_t MessengerRequestLink::send(const Record& packet) {
  return messenger_.handler->send(packet);
}

std::size_t MessengerRequestLink::sendFiller() {
  messenger_.handler->sendFiller();
  return StreamHandler::FILLER_SIZE;
}

int MessengerRequestLink::baudrate() const { return messenger_.handler->stream()->baudrate(); }

double MessengerRequestLink::lastReceived() const {
  const auto last = messenger_.handler->lastReceived();
  if (!last) return -std::numeric_limits<double>::infinity();
  return steadySeconds(*last);
}

void MessengerRequestLink::setBrokenFrameTimeout(double seconds) {
  messenger_.handler->setBrokenFrameTimeout(seconds);
}

std::vector<RequestLink::Arrival> MessengerRequestLink::wait(double seconds) {
  if (seconds > 0) messenger_.waitForCompletion(inbox_->sem, seconds);
  std::vector<Arrival> arrivals;
  base::Lock lock(inbox_->mutex);
  arrivals.swap(inbox_->arrivals);
  return arrivals;
}

std::vector<double> MessengerRequestLink::latency() const { return messenger_.latency(); }

void MessengerRequestLink::addLatency(double seconds) { messenger_.addLatency(seconds); }

// ---- RequestWindow ----

RequestWindow::RequestWindow(RequestLink& link, std::shared_ptr<ParamLedger> ledger,
                             std::uint64_t call, Settings settings)
    : link_(link),
      ledger_(std::move(ledger)),
      call_(call),
      settings_(settings),
      window_(std::clamp(settings.start, 1, std::max(1, settings.limit))),
      threshold_(std::max(1, settings.limit)) {
  const auto history = link_.latency();
  if (!history.empty()) {
    srtt_ = std::accumulate(history.begin(), history.end(), 0.0) /
            static_cast<double>(history.size());
    rttvar_ = srtt_ / 2;
    measured_ = true;
    slow_ = *std::max_element(history.begin(), history.end()) >= settings_.baseTimeout;
  }
}

std::vector<std::optional<Record>> RequestWindow::run(const std::vector<WindowRequest>& requests) {
  const std::size_t n = requests.size();
  const int retries = std::max(1, settings_.retries);
  std::vector<std::optional<Record>> answers(n);
  std::vector<Attempt> state(n);
  std::set<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i) ready.insert(i);
  std::set<std::size_t> flying;
  int silent = 0;
  bool abandoned = false;
  // A round of requests timed out: the device may be waiting in mid-frame
  // for bytes that were lost, and would take the next request for them. The
  // filler ends that frame before anything is sent again: once per loss,
  // and only on a line that has been quiet for at least the filler's own
  // line time (while answers still come in, the device is not stuck, and
  // the filler would only make the next answers late).
  bool stuck = false;
  // Bytes written and not yet answered: the requests in flight, and the
  // filler until the next answer comes.
  std::size_t flyingBytes = 0;
  std::size_t fillerBytes = 0;
  // An attempt that is over without answer: send again, or give up.
  const auto lost = [&](std::size_t i, bool timedOut) {
    flying.erase(i);
    flyingBytes -= state[i].bytes;
    if (shrink(state[i].seq, timedOut) && timedOut) stuck = true;
    if (state[i].attempts < retries) {
      ready.insert(i);
    } else if (++silent >= settings_.silentRun) {
      abandoned = true;
    }
  };
  try {
    while (!link_.stopping() && !abandoned) {
      while (flying.size() < static_cast<std::size_t>(window_) && !ready.empty()) {
        if (stuck && link_.now() - link_.lastReceived() >= lineTime(StreamHandler::FILLER_SIZE)) {
          fillerBytes = link_.sendFiller();
          stuck = false;
        }
        const std::size_t i = *ready.begin();
        ready.erase(ready.begin());
        Attempt& a = state[i];
        const double seconds = timeout();
        // An answer's frame that stops for half a time-out is broken.
        link_.setBrokenFrameTimeout(seconds / 2);
        ledger_->owe(requests[i].number, call_, seconds * retries);
        ++a.attempts;
        a.sent = link_.now();
        a.seq = ++seq_;
        flying.insert(i);
        a.bytes = link_.send(requests[i].packet);
        flyingBytes += a.bytes;
        // On a serial line the answer cannot come before the bytes ahead of
        // it have gone through.
        a.deadline = a.sent + seconds + lineTime(flyingBytes + fillerBytes);
      }
      if (flying.empty()) break;
      double earliest = std::numeric_limits<double>::infinity();
      for (const std::size_t i : flying) earliest = std::min(earliest, state[i].deadline);
      auto arrivals = link_.wait(earliest - link_.now());
      if (link_.now() - earliest > LATE_WAKE) {
        // This thread woke well after the deadline: the computer was busy,
        // and answers may have come meanwhile that the receive thread has
        // not handed on yet. Let them in before anything is taken as lost.
        const double until = link_.now() + LATE_GRACE;
        for (double wait = LATE_GRACE; wait > 0 && !link_.stopping();
             wait = std::min(LATE_QUIET, until - link_.now())) {
          auto more = link_.wait(wait);
          if (more.empty()) break;
          std::move(more.begin(), more.end(), std::back_inserter(arrivals));
        }
      }
      if (link_.stopping()) break;
      if (!arrivals.empty()) fillerBytes = 0;

      for (const RequestLink::Arrival& arrival : arrivals) {
        for (std::size_t i = 0; i < n; ++i) {
          if (answers[i] || !requests[i].accepts(arrival.record)) continue;
          answers[i] = arrival.record;
          silent = 0;
          Attempt& a = state[i];
          // Only an answer to a request sent once times the turnaround: a
          // resent one's answer may be owed to either attempt.
          if (a.attempts == 1) sample(arrival.at - a.sent);
          ready.erase(i);
          if (flying.erase(i)) {
            flyingBytes -= a.bytes;
            grow();
            // Sent before this one and still unanswered after a turnaround:
            // lost on the way.
            const double grace = srtt_ + 2 * rttvar_;
            std::vector<std::size_t> overtaken;
            for (const std::size_t j : flying) {
              if (state[j].seq < a.seq && arrival.at - state[j].sent >= grace) {
                overtaken.push_back(j);
              }
            }
            for (const std::size_t j : overtaken) lost(j, false);
          }
          break;
        }
      }
      const double now = link_.now();
      std::vector<std::size_t> expired;
      for (const std::size_t i : flying) {
        if (state[i].deadline <= now) expired.push_back(i);
      }
      for (const std::size_t i : expired) lost(i, true);
    }
  } catch (...) {
    writeOff(requests, answers);
    throw;
  }
  writeOff(requests, answers);
  return answers;
}

bool RequestWindow::lastPass(int& empty, bool answered, std::size_t asked, int silentRun) {
  empty = answered ? 0 : empty + 1;
  return empty >= (asked < static_cast<std::size_t>(silentRun) ? 2 : 1);
}

std::vector<std::optional<Record>> RequestWindow::runPasses(
    const std::vector<WindowRequest>& requests, const PassObserver& afterPass,
    const std::function<void(std::size_t)>& askingAgain) {
  std::vector<std::size_t> asked(requests.size());
  std::iota(asked.begin(), asked.end(), std::size_t{0});
  auto answers = run(requests);
  if (afterPass) afterPass(asked, answers);
  for (int empty = 0; !link_.stopping();) {
    std::vector<std::size_t> missing;
    std::vector<WindowRequest> again;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (answers[i]) continue;
      missing.push_back(i);
      again.push_back(requests[i]);
    }
    if (missing.empty()) break;
    if (askingAgain) askingAgain(missing.size());
    const auto more = run(again);
    if (afterPass) afterPass(missing, more);
    bool answered = false;
    for (std::size_t k = 0; k < missing.size(); ++k) {
      if (!more[k]) continue;
      answers[missing[k]] = more[k];
      answered = true;
    }
    if (lastPass(empty, answered, missing.size(), settings_.silentRun)) break;
  }
  return answers;
}

double RequestWindow::unbackedTimeout() const {
  const double base = settings_.baseTimeout;
  if (!measured_) return base;
  const double least = slow_ ? base : std::min(base, settings_.leastTimeout);
  return std::min(std::max(srtt_ + 4 * rttvar_, least), 8 * base);
}

double RequestWindow::timeout() const {
  const double unbacked = unbackedTimeout();
  return std::min(unbacked * backoff_, std::max(unbacked, MAX_BACKED_OFF));
}

double RequestWindow::lineTime(std::size_t bytes) const {
  const int rate = link_.baudrate();
  return rate > 0 ? static_cast<double>(bytes) * 10.0 / rate : 0.0;
}

void RequestWindow::sample(double rtt) {
  if (!measured_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
    measured_ = true;
  } else {
    rttvar_ = 0.75 * rttvar_ + 0.25 * std::fabs(srtt_ - rtt);
    srtt_ = 0.875 * srtt_ + 0.125 * rtt;
  }
  if (rtt >= settings_.baseTimeout) slow_ = true;
  backoff_ = 1;
  link_.addLatency(rtt);
}

void RequestWindow::grow() {
  if (window_ < threshold_) {
    ++window_;
  } else if ((share_ += 1.0 / window_) >= 1.0) {
    share_ = 0;
    ++window_;
  }
  window_ = std::min(window_, settings_.limit);
}

// Once per round of requests in flight (the losses of one round are one
// event): half the window, at least two. A board that holds fewer requests
// than were sent drops the rest, and a later answer overtakes them; a
// damaged frame looks the same, and costs only the halving. A time-out
// doubles the next one, until an answer to a request sent once comes: on a
// busy computer or a slower device, late answers must not turn every
// attempt into a time-out (and every time-out into more bytes on the line).
// Two in flight, not one: the next loss can still show as an overtaken
// request rather than a time-out.
bool RequestWindow::shrink(std::uint64_t seq, bool timedOut) {
  if (seq <= recover_) return false;
  recover_ = seq_;
  threshold_ = std::max(2, window_ / 2);
  share_ = 0;
  window_ = std::min(threshold_, settings_.limit);
  if (timedOut) backoff_ = std::min(backoff_ * 2, MAX_BACKOFF);
  return true;
}

void RequestWindow::writeOff(const std::vector<WindowRequest>& requests,
                             const std::vector<std::optional<Record>>& answers) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!answers[i]) ledger_->writeOff(requests[i].number, call_);
  }
}

}  // namespace trov
