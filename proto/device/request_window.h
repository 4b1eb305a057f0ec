// Parameter requests in flight together: the window behind the parameter
// list and the windowed reads and writes of a Hub.
//
// The calling thread sends the requests itself and takes the PARAM answers
// through its RequestLink; it pairs them with the requests, keeps the window
// full and times the attempts out. The window grows by one per answer up to a
// threshold, then by one per window of answers; a request overtaken by the
// answer of a later one is taken as lost and sent again at once, and halves
// the window (not below two); a time-out shrinks it likewise. The losses of
// one round of requests in flight are one event. The time-out of an attempt
// follows the measured turnaround (smoothed round-trip time plus four
// deviations, from requests answered at their first attempt).
//
// A RequestLink is what the window needs of the link: the clock, sending,
// the answers, the line's rate. MessengerRequestLink is the real one, over a
// Messenger and its stream handler; tests give a scripted one with a clock
// of its own, so that every step of the window can be followed without
// sleeping.
//
// Thread rules: a RequestWindow and its link belong to the calling thread;
// MessengerRequestLink's subscriber runs on the receive thread and touches
// only its inbox (its own lock) and the ledger's owner. A stopping Messenger
// ends a wait at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "proto/device/param_ledger.h"
#include "proto/link/messenger.h"
#include "proto/link/sync.h"
#include "proto/wire/message.h"

namespace trov {

// One windowed request: `packet` is sent (the PARAM answers it is owed are
// entered for `number` in the ledger) until a PARAM record that `accepts`
// takes arrives. `accepts` runs on the calling thread.
struct WindowRequest {
  Record packet;
  int number = 0;
  std::function<bool(const Record&)> accepts;
};

class RequestLink {
 public:
  // A PARAM record that reached the window, and when (now()'s clock).
  struct Arrival {
    Record record;
    double at = 0;
  };

  virtual ~RequestLink() = default;
  // Monotonic seconds.
  virtual double now() const = 0;
  virtual bool stopping() const = 0;
  // Writes one request; returns the bytes written.
  virtual std::size_t send(const Record& packet) = 0;
  // Writes the filler that ends a frame the device was left waiting in
  // (StreamHandler::FILLER_SIZE bytes); returns the bytes written.
  virtual std::size_t sendFiller() = 0;
  // The line's rate in bits per second (ten bits a byte on the wire); 0
  // where bytes take no line time to speak of (TCP, UDP).
  virtual int baudrate() const = 0;
  // When the last byte came in (now()'s clock); -infinity before any.
  virtual double lastReceived() const = 0;
  // An answer whose frame stops for this long is given up.
  virtual void setBrokenFrameTimeout(double seconds) = 0;
  // Waits until an answer is there, `seconds` have passed or the link
  // stops; returns the answers that came meanwhile.
  virtual std::vector<Arrival> wait(double seconds) = 0;
  // The round-trip history (seconds) and adding to it.
  virtual std::vector<double> latency() const = 0;
  virtual void addLatency(double seconds) = 0;
};

// The link of a Hub's windows: the Messenger sends and waits, one subscriber
// of its own takes the PARAM records that `accepts` lets through (run on the
// receive thread, right after the ledger settled the record). Restores the
// stream handler's broken-frame time-out when it ends.
class MessengerRequestLink : public RequestLink {
 public:
  MessengerRequestLink(Messenger& messenger, std::function<bool(const Record&)> accepts);
  ~MessengerRequestLink() override;
  MessengerRequestLink(const MessengerRequestLink&) = delete;
  MessengerRequestLink& operator=(const MessengerRequestLink&) = delete;

  double now() const override;
  bool stopping() const override;
  std::size_t send(const Record& packet) override;
  std::size_t sendFiller() override;
  int baudrate() const override;
  double lastReceived() const override;
  void setBrokenFrameTimeout(double seconds) override;
  std::vector<Arrival> wait(double seconds) override;
  std::vector<double> latency() const override;
  void addLatency(double seconds) override;

 private:
  struct Inbox {
    base::Mutex mutex;
    std::vector<Arrival> arrivals GUARDED_BY(mutex);
    Semaphore sem;
  };
  Messenger& messenger_;
  std::shared_ptr<Inbox> inbox_;
  Subscriber watch_;
  const double brokenFrameTimeout_;  // the handler's, restored at the end
};

class RequestWindow {
 public:
  struct Settings {
    int limit = 16;          // the largest window
    int start = 4;           // the first window (at most limit)
    int retries = 4;         // attempts of one request in one run
    double baseTimeout = 0.25;  // the time-out before any turnaround is known
    // The least time-out of an attempt, however fast the device answers;
    // a device that has shown a turnaround of baseTimeout or more is never
    // given less than baseTimeout.
    double leastTimeout = 0.015;
    // A run gives up the rest after this many requests in a row got no
    // answer at all.
    int silentRun = 10;
  };

  // `call` names the window's requests in `ledger`. The link's latency
  // history seeds the turnaround.
  RequestWindow(RequestLink& link, std::shared_ptr<ParamLedger> ledger, std::uint64_t call,
                Settings settings);
  RequestWindow(const RequestWindow&) = delete;
  RequestWindow& operator=(const RequestWindow&) = delete;

  // One run: each request sent in the given order, with up to `retries`
  // attempts; gives up the rest after `silentRun` requests in a row got no
  // answer. Returns each request's answer (none without). Errors of send()
  // pass.
  std::vector<std::optional<Record>> run(const std::vector<WindowRequest>& requests);

  // Runs, then asks again for what got no answer, pass after pass, while a
  // pass brings answers (see lastPass). `afterPass`, when given, sees each
  // pass's requests (their indices in `requests`) and answers as the pass
  // ends; `askingAgain` hears how many requests the next pass asks for
  // before it starts. Returns each request's answer.
  using PassObserver = std::function<void(const std::vector<std::size_t>& asked,
                                          const std::vector<std::optional<Record>>& answers)>;
  std::vector<std::optional<Record>> runPasses(
      const std::vector<WindowRequest>& requests, const PassObserver& afterPass = {},
      const std::function<void(std::size_t)>& askingAgain = {});

  // After a pass of asking again (`asked` requests; `answered`: it brought
  // an answer): whether it was the last. Passes go on while they bring
  // answers; a pass of fewer than `silentRun` requests is a small sample
  // (one request is a few attempts), so two of them in a row must bring
  // nothing. `empty` counts the passes in a row without answer.
  static bool lastPass(int& empty, bool answered, std::size_t asked, int silentRun);

  // A time-out doubles the next one, up to this many times the time-out
  // the turnaround gives, and beyond MAX_BACKED_OFF seconds only when that
  // time-out is longer itself.
  static constexpr double MAX_BACKOFF = 16;
  static constexpr double MAX_BACKED_OFF = 1.0;
  // A wait that ends this much after the deadline it waited for (seconds)
  // was not scheduled in time; before any time-out is counted, the answers
  // that came meanwhile are let in: the first within LATE_GRACE, then while
  // each next one follows within LATE_QUIET (at most LATE_GRACE in all).
  static constexpr double LATE_WAKE = 0.02;
  static constexpr double LATE_GRACE = 0.05;
  static constexpr double LATE_QUIET = 0.005;

  // The time-out the next attempt gets, before line time is added: the
  // turnaround's, backed off after time-outs.
  double timeout() const;

 private:
  struct Attempt {
    int attempts = 0;
    double sent = 0, deadline = 0;
    std::uint64_t seq = 0;
    std::size_t bytes = 0;  // of the attempt in flight
  };

  // The time-out from the turnaround alone.
  double unbackedTimeout() const;
  // What `bytes` take on the line (0 where the link has no line rate).
  double lineTime(std::size_t bytes) const;
  void sample(double rtt);
  void grow();
  // True when this loss began a new round (the window was cut).
  bool shrink(std::uint64_t seq, bool timedOut);
  void writeOff(const std::vector<WindowRequest>& requests,
                const std::vector<std::optional<Record>>& answers);

  RequestLink& link_;
  const std::shared_ptr<ParamLedger> ledger_;
  const std::uint64_t call_;
  const Settings settings_;
  int window_;
  int threshold_;
  double share_ = 0;
  double backoff_ = 1;
  bool measured_ = false;
  bool slow_ = false;
  double srtt_ = 0;
  double rttvar_ = 0;
  std::uint64_t seq_ = 0;
  std::uint64_t recover_ = 0;
};

}  // namespace trov
