// Output that a device model releases at a later time (a reply after an
// erase, a reply held back by a fault setting), always in the order it was
// scheduled: a later entry never overtakes an earlier one.
//
// Thread rules: single-threaded, owned by one device model.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/device.h"

namespace sim {

class DelayedOutput {
 public:
  // Queues `bytes` for `due`, or for the due time of the last queued entry if
  // that is later. `after` runs right after the bytes have been released.
  void schedule(Clock::time_point due, std::vector<std::uint8_t> bytes,
                std::function<void()> after = {}) {
    if (!entries_.empty()) due = std::max(due, entries_.back().due);
    entries_.push_back(Entry{due, std::move(bytes), std::move(after)});
  }

  // Hands every entry whose time has come to `sink` (a callable taking the
  // bytes), in order, and runs its `after` action.
  template <class Sink>
  void release(Clock::time_point now, Sink&& sink) {
    while (!entries_.empty() && entries_.front().due <= now) {
      Entry entry = std::move(entries_.front());
      entries_.pop_front();
      sink(entry.bytes);
      if (entry.after) entry.after();
    }
  }

  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
    std::function<void()> after;
  };
  std::deque<Entry> entries_;
};

}  // namespace sim
