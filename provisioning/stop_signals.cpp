/*
 * Carries out the stop rule: atomics hold the request and its signal, one registry lock guards the
 * stop count and the live StopScopes and FlashWrites, and a separate wake lock and condition
 * variable let sleepers return early. Scopes and writes register when made, leave when destroyed,
 * and each checks for a request that came before it. request_stop counts the stop, wakes sleepers,
 * settles each upload, then calls each thread's innermost scope action.
 */
#include "provisioning/stop_signals.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "provisioning/events.h"

namespace zalt {

namespace {

std::atomic<bool> requested{false};
std::atomic<int> signal_number{0};
// Counts request_stop calls; the count taken under the lock decides whether a call is the first,
// second or third stop.
int stops = 0;  // guarded by registry_mutex()

// Never destroyed: the signal thread may take them while the program ends.
std::mutex& registry_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::mutex& wake_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::condition_variable& wake() {
  static auto* condition = new std::condition_variable;
  return *condition;
}

// Every live scope, guarded by registry_mutex(); each thread's innermost
// one is the one no other live scope has as its outer scope.
std::vector<StopScope*>& live_scopes() {
  static auto* scopes = new std::vector<StopScope*>;
  return *scopes;
}
// Every live flash write, guarded by registry_mutex().
std::vector<FlashWrite*>& live_writes() {
  static auto* writes = new std::vector<FlashWrite*>;
  return *writes;
}
// Each new scope saves this as its outer_ and its destructor restores it, so a thread's scopes
// must end in reverse order.
thread_local StopScope* thread_innermost = nullptr;

[[noreturn]] void end_now() { std::_Exit(report_interrupted()); }

}  // namespace

bool stop_requested() { return requested.load(); }

const std::atomic<bool>& stop_flag() { return requested; }

int stop_signal() { return signal_number.load(); }

int report_interrupted() {
  std::fflush(stdout);
  std::fputs("zalt: interrupted\n", stderr);
  // E.g. SIGINT, 2 on POSIX, gives 130; a stop with signal 0 gives 128.
  return 128 + stop_signal();
}

bool sleep_unless_stopped(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(wake_mutex());
  return wake().wait_until(lock, until, [] { return requested.load(); });
}

bool countdown_unless_stopped(int seconds, std::string_view prefix, std::ostream& out) {
  // An empty scope is this thread's innermost while counting, so no outer scope's action is
  // called.
  StopScope scope;
  out << prefix << ": " << std::flush;
  const auto start = std::chrono::steady_clock::now();
  for (int left = seconds; left > 0; --left) {
    out << left << '\n' << std::flush;
    // Deadlines count from start, so printing does not drift them: with 3 seconds they are
    // start+1s, +2s, +3s.
    if (sleep_unless_stopped(start + std::chrono::seconds(seconds - left + 1))) {
      out << '\n' << std::flush;
      return false;
    }
  }
  out << "\n\n" << std::flush;
  return true;
}

void request_stop(int signal) {
  std::unique_lock lock(registry_mutex());
  const int stop = ++stops;
  if (stop >= 3) end_now();
  int none = 0;
  // Keeps the first nonzero signal, since it replaces 0 only.
  signal_number.compare_exchange_strong(none, signal);
  requested = true;
  {
    // Taken so that a sleeper is either before its look at the flag or
    // already waiting: the notification cannot be lost.
    std::lock_guard wake_lock(wake_mutex());
  }
  wake().notify_all();
  for (FlashWrite* write : live_writes()) {
    // A second stop, or a write not yet flashing, is interrupted; a flashing write on the first
    // stop is told once, finishing_ keeping the line from repeating.
    if (stop >= 2 || !write->flashing_) {
      write->interrupt_ = true;
    } else if (!write->finishing_) {
      write->finishing_ = true;
      BoardScope board(write->board_);
      write->out_ << "finishing the upload on " << write->port_
                  << " before stopping; do not unplug" << std::endl;
    }
  }
  if (stop >= 2) return;
  const std::vector<StopScope*>& scopes = live_scopes();
  for (StopScope* scope : scopes) {
    // Innermost means no live scope names it as outer_, one per thread that has a live scope.
    const bool innermost = std::none_of(scopes.begin(), scopes.end(),
                                        [scope](const StopScope* s) { return s->outer_ == scope; });
    if (!innermost || !scope->stop_ || scope->called_) continue;
    scope->called_ = true;
    try {
      scope->stop_();
    } catch (...) {
      end_now();
    }
  }
}

StopScope::StopScope(std::function<void()> stop) : stop_(std::move(stop)) {
  std::unique_lock lock(registry_mutex());
  outer_ = std::exchange(thread_innermost, this);
  live_scopes().push_back(this);
  // A request that came before the scope: its action runs here.
  if (!stop_ || !requested.load()) return;
  called_ = true;
  // The action runs without the lock; called_ is already set, so a request meanwhile does not call
  // it again.
  lock.unlock();
  try {
    stop_();
  } catch (...) {
    // A throwing constructor gets no destructor, so the scope leaves the registry here.
    std::lock_guard relock(registry_mutex());
    thread_innermost = outer_;
    std::erase(live_scopes(), this);
    throw;
  }
}

StopScope::~StopScope() {
  std::lock_guard lock(registry_mutex());
  thread_innermost = outer_;
  std::erase(live_scopes(), this);
}

StopSignals::StopSignals() : watcher_([](int signal) { request_stop(signal); }) {}

FlashWrite::FlashWrite(std::string port, std::ostream& out)
    : port_(std::move(port)), board_(current_board()), out_(out) {
  std::lock_guard lock(registry_mutex());
  live_writes().push_back(this);
  if (requested.load()) interrupt_ = true;
}

FlashWrite::~FlashWrite() {
  std::lock_guard lock(registry_mutex());
  std::erase(live_writes(), this);
}

void FlashWrite::flashing() {
  std::lock_guard lock(registry_mutex());
  flashing_ = true;
}

bool FlashWrite::finishing() const {
  std::lock_guard lock(registry_mutex());
  return finishing_;
}

}  // namespace zalt
