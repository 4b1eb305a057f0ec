// Event channels: process-wide notification channels through which the
// provisioning operations announce progress and outcomes without knowing who
// listens (the window's status line, the simple-mode procedures).
//
// A channel (`EventQueue`) holds a subscriber list and a call log. notify()
// (or calling the channel) appends the notification's arguments to the log,
// copies the subscriber list, and calls each subscriber in list order with
// exactly those arguments. A subscriber that throws ends the notification:
// the exception reaches the raiser, the later subscribers are not called,
// and the log entry stays.
//
// Subscribers are identified by their handle (a shared pointer to the
// callable): add_subscriber() with a plain callable wraps it and returns the
// handle; remove_subscriber() removes every entry holding that very handle.
// The same handle may be added more than once; it is then called once per
// entry.
//
// The channels below are defined in this order and live as long as the
// process. Every channel registers itself on construction (and leaves the
// registry when destroyed); reset_all() empties the log of every registered
// channel, in creation order, and cancels no subscription.
//
// Thread rules:
//  - Each channel guards its subscriber list and call log with a lock of its
//    own. notify() holds it only to append to the log and copy the list; the
//    subscribers run on the raising thread with the lock released, so a
//    subscriber may add or remove subscribers (also on its own channel) or
//    raise other events. The change takes effect from the next notification.
//  - Notification is synchronous: every subscriber has run when notify()
//    returns. A subscriber that concerns a window must post its effect to the
//    window's thread itself.
//  - The board a notification comes from is the raising thread's
//    (BoardScope); each thread has its own, and a thread that a link starts
//    for a board's session has that board.
//  - The registry has a lock of its own. reset_instances() holds it while it
//    takes each channel's lock in turn; no channel's lock is held while the
//    registry lock is taken, so no lock order arises. A channel must not be
//    destroyed while another thread uses it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/thread_label.h"

namespace zalt {

// One argument of a notification: a whole number, a number or a text.
using EventValue = std::variant<long long, double, std::string>;

// The arguments one notification carried, positional and named.
//   on_status_changed(EventArgs{{"Device \"COM3 - uploading AP firmware"}});
//   on_parameters_written(EventArgs{{}, {{"parsed", 3}, {"nparameters", 4}}});
struct EventArgs {
  using Named = std::vector<std::pair<std::string, EventValue>>;

  EventArgs() = default;
  EventArgs(std::vector<EventValue> positional, Named named = {})
      : positional(std::move(positional)), named(std::move(named)) {}

  std::vector<EventValue> positional;
  Named named;

  // The positional argument at `index`, or null.
  const EventValue* at(std::size_t index) const;
  // The named argument `name` (the last one given under that name), or null.
  const EventValue* find(std::string_view name) const;
  // The positional argument at `index` when it is a text.
  std::optional<std::string> text(std::size_t index = 0) const;
  // The named argument `name` when it is a whole number.
  std::optional<long long> integer(std::string_view name) const;

  bool operator==(const EventArgs&) const = default;
};

using Subscriber = std::function<void(const EventArgs&)>;
// A subscriber's identity: removal compares these pointers, not callables.
using SubscriberHandle = std::shared_ptr<const Subscriber>;

class EventQueue {
 public:
  // Registers the channel (at the end of the registry).
  EventQueue();
  // Leaves the registry.
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Appends `subscriber` to the end of the list; no check for duplicates.
  // A null handle is ignored.
  void add_subscriber(const SubscriberHandle& subscriber);
  // Wraps `subscriber`, appends it, and returns its handle for removal.
  SubscriberHandle add_subscriber(Subscriber subscriber);
  // Removes every entry holding this very handle; the others keep their
  // order. Nothing happens when it is not in the list.
  void remove_subscriber(const SubscriberHandle& subscriber);

  // Logs the arguments, then calls the subscribers (see above).
  void notify(EventArgs args = {});
  void operator()(EventArgs args = {}) { notify(std::move(args)); }

  // Entries in the call log.
  std::size_t count_calls() const;
  // A copy of the call log, oldest first.
  std::vector<EventArgs> calls() const;
  // How many entries the subscriber list has.
  std::size_t count_subscribers() const;
  // Empties the call log; the subscribers stay.
  void reset();

  // reset() on every registered channel, in creation order.
  static void reset_instances();
  // The registered channels, in creation order.
  static std::vector<EventQueue*> instances();

 private:
  mutable std::mutex mutex_;
  std::vector<SubscriberHandle> subscribers_;
  std::vector<EventArgs> log_;
};

// One text: the new status text.
extern EventQueue on_status_changed;
// Named `parsed` and `nparameters` (whole numbers).
extern EventQueue on_parameters_written;
extern EventQueue on_esp_write_success;
extern EventQueue on_esp_write_fail;
extern EventQueue on_warning;
extern EventQueue on_critical;
extern EventQueue on_success;
extern EventQueue on_ap_board_reset_success;
// Upload progress of the autopilot firmware writer and the ESP32 flasher:
// named `done` and `total` (bytes, whole numbers). Created after the eight
// above.
extern EventQueue on_progress;

// A step of a board's run began or ended (the per-board runs raise it):
// the step's name, named `outcome`: "running", then "succeeded", "failed"
// or "skipped". Created after on_progress.
extern EventQueue on_step;

// reset() on every registered channel, in creation order.
void reset_all();

// Which board a thread works for. While a BoardScope lives, every
// notification raised on its thread carries the named argument `board`
// (the board's label, see board_label()) unless it names one itself, so
// that the console and the window can tell boards apart. Outside every
// scope notifications carry no board, as a single-board run's do. Scopes
// nest on a thread; the innermost one counts. The board is the thread's
// label (base/thread_label.h): the threads that a link starts for the
// board's session (its receive and request threads) work for the board too.
class BoardScope {
 public:
  explicit BoardScope(std::string board);

 private:
  base::LabelScope label_;
};
// The calling thread's board, or empty outside every BoardScope.
const std::string& current_board();
// The `board` argument of a notification, or empty.
std::string board_of(const EventArgs& args);

}  // namespace zalt
