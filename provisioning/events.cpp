/*
 * Each EventQueue joins a process-wide registry on construction and leaves it on destruction. Its
 * own mutex guards a subscriber list and a call log. notify() stamps the thread's board, logs the
 * arguments and snapshots the list under that lock, then calls the subscribers after releasing it.
 * EventArgs lookups return null or nullopt when an argument is missing or holds another
 * alternative. The board label is the calling thread's label from base::thread_label.
 */
#include "provisioning/events.h"

#include <algorithm>
#include <utility>

namespace zalt {

namespace {

// Lists every live channel in construction order, guarded by a mutex separate from each channel's
// own lock.
struct Registry {
  std::mutex mutex;
  std::vector<EventQueue*> channels;
};

// Built on first use, so that channels defined anywhere find it.
Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

const EventValue* EventArgs::at(std::size_t index) const {
  return index < positional.size() ? &positional[index] : nullptr;
}

const EventValue* EventArgs::find(std::string_view name) const {
  // Walking backwards meets the last entry under a name first, so a later duplicate overrides an
  // earlier one.
  for (auto it = named.rbegin(); it != named.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

std::optional<std::string> EventArgs::text(std::size_t index) const {
  const EventValue* value = at(index);
  // A missing argument and one holding a whole number or a double both give nullopt; no conversion
  // to text happens.
  if (value == nullptr || !std::holds_alternative<std::string>(*value)) return std::nullopt;
  return std::get<std::string>(*value);
}

std::optional<long long> EventArgs::integer(std::string_view name) const {
  const EventValue* value = find(name);
  // A double under the name gives nullopt rather than a rounded whole number.
  if (value == nullptr || !std::holds_alternative<long long>(*value)) return std::nullopt;
  return std::get<long long>(*value);
}

EventQueue::EventQueue() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.channels.push_back(this);
}

EventQueue::~EventQueue() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.channels, this);
}

void EventQueue::add_subscriber(const SubscriberHandle& subscriber) {
  // Dropping a null handle here means notify() never dereferences one.
  if (!subscriber) return;
  std::lock_guard lock(mutex_);
  subscribers_.push_back(subscriber);
}

SubscriberHandle EventQueue::add_subscriber(Subscriber subscriber) {
  auto handle = std::make_shared<const Subscriber>(std::move(subscriber));
  add_subscriber(handle);
  return handle;
}

void EventQueue::remove_subscriber(const SubscriberHandle& subscriber) {
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, subscriber);
}

BoardScope::BoardScope(std::string board) : label_(std::move(board)) {}

const std::string& current_board() { return base::thread_label(); }

std::string board_of(const EventArgs& args) {
  const EventValue* board = args.find("board");
  if (board == nullptr) return {};
  // A board argument holding a number rather than text counts as no board.
  const auto* text = std::get_if<std::string>(board);
  return text ? *text : std::string();
}

void EventQueue::notify(EventArgs args) {
  // A board the caller named is kept. Otherwise the thread's label is appended before logging, so
  // the log and every subscriber see the same arguments.
  if (const std::string& board = current_board(); !board.empty() && !args.find("board")) {
    args.named.emplace_back("board", board);
  }
  std::vector<SubscriberHandle> current;
  {
    std::lock_guard lock(mutex_);
    // The entry is logged before any subscriber runs, so it stays when one of them throws.
    log_.push_back(args);
    // Subscribers run from this copy with the lock released. A subscriber removed meanwhile, by
    // another thread or by an earlier subscriber, still runs for this notification because the
    // copy holds its handle.
    current = subscribers_;
  }
  for (const auto& subscriber : current) {
    // An empty std::function is skipped rather than called.
    if (*subscriber) (*subscriber)(args);
  }
}

std::size_t EventQueue::count_calls() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

std::vector<EventArgs> EventQueue::calls() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t EventQueue::count_subscribers() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

void EventQueue::reset() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::vector<EventQueue*> EventQueue::instances() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.channels;
}

void EventQueue::reset_instances() {
  // The registry lock is taken before a channel's lock, never after one.
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (EventQueue* channel : r.channels) channel->reset();
}

// Created in this order at start-up; the registry keeps it.
EventQueue on_status_changed;
EventQueue on_parameters_written;
EventQueue on_esp_write_success;
EventQueue on_esp_write_fail;
EventQueue on_warning;
EventQueue on_critical;
EventQueue on_success;
EventQueue on_ap_board_reset_success;
EventQueue on_progress;
EventQueue on_step;

void reset_all() { EventQueue::reset_instances(); }

}  // namespace zalt
