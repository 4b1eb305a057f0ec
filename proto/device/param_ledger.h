// The PARAM answers each parameter number is still owed, oldest first: one
// entry per attempt of a numbered read, a write by number and a write by a
// name the parameter list holds. The device answers in order, so each PARAM
// answer settles the oldest live entry of its number, and a request accepts
// only the answers that settle its own entries (or that nothing was owed
// for). An entry lapses when its request's attempts are all spent, or at once
// when its request ended with no answer at all.
//
// Every parameter request of a Hub uses its one ledger: the single requests
// (hub.cpp) and the request window (request_window.h).
//
// Thread rules: newCall, owe, writeOff and attempts may be called from any
// thread (the requesting threads); settle runs on the receive thread, before
// every answer handler of the record it settles, and mayAnswer is called
// after it on that same thread (by the subscribers and answer handlers of
// that record). The entries are guarded by the ledger's own mutex; the
// owner of the record being dispatched is an atomic written by settle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "base/mutex.h"
#include "proto/link/messenger.h"
#include "proto/wire/message.h"

namespace trov {

class ParamLedger {
 public:
  using Clock = std::chrono::steady_clock;

  // A new request's name in the ledger (never 0: 0 names a request the
  // ledger does not track, which takes any answer).
  std::uint64_t newCall() { return nextCall_++; }

  // One attempt of `call` is about to be sent; its answer is useful for
  // `span` seconds (the request's retries x time-out).
  void owe(int number, std::uint64_t call, double span);

  // `call` ended with no answer: its attempts were lost, nothing is owed.
  void writeOff(int number, std::uint64_t call);

  // Receive thread, before every answer handler: a PARAM answer settles the
  // oldest live entry of its number.
  void settle(const Record& record);

  // Whether the record being dispatched may answer `call`: it was owed to
  // `call` or to nothing.
  bool mayAnswer(std::uint64_t call) const {
    const std::uint64_t owner = owner_.load();
    return call == 0 || owner == 0 || owner == call;
  }

  // Up to `retries` attempts of `call` (while `messenger` runs), each entered
  // for `number` before it is sent; the first answer ends them. When none is
  // answered (or an attempt throws), nothing more is owed to `call`.
  template <class Attempt>
  std::optional<Record> attempts(const Messenger& messenger, int number, std::uint64_t call,
                                 int retries, double timeout, const Attempt& attempt) {
    try {
      for (int i = 0; i < retries && !messenger.stopping(); ++i) {
        owe(number, call, retries * timeout);
        if (auto answer = attempt()) return answer;
      }
    } catch (...) {
      writeOff(number, call);
      throw;
    }
    writeOff(number, call);
    return std::nullopt;
  }

 private:
  struct Owed {
    std::uint64_t call;
    Clock::time_point lapses;
  };
  base::Mutex mutex_;
  std::map<int, std::deque<Owed>> owed_ GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> nextCall_{1};
  std::atomic<std::uint64_t> owner_{0};
};

}  // namespace trov
