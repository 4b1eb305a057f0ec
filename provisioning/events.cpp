#include "provisioning/events.h"

#include <algorithm>

namespace zalt {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<_EventQueue*> channels;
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
  for (auto it = named.rbegin(); it != named.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

std::optional<std::string> EventArgs::text(std::size_t index) const {
  const EventValue* value = at(index);
  if (value == nullptr || !std::holds_alternative<std::string>(*value)) return std::nullopt;
  return std::get<std::string>(*value);
}

std::optional<long long> EventArgs::integer(std::string_view name) const {
  const EventValue* value = find(name);
  if (value == nullptr || !std::holds_alternative<long long>(*value)) return std::nullopt;
  return std::get<long long>(*value);
}

_EventQueue::_EventQueue() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.channels.push_back(this);
}

_EventQueue::~_EventQueue() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.channels, this);
}

void _EventQueue::add_subscriber(const SubscriberHandle& subscriber) {
  if (!subscriber) return;
  std::lock_guard lock(mutex_);
  subscribers_.push_back(subscriber);
}

SubscriberHandle _EventQueue::add_subscriber(Subscriber subscriber) {
  auto handle = std::make_shared<const Subscriber>(std::move(subscriber));
  add_subscriber(handle);
  return handle;
}

void _EventQueue::remove_subscriber(const SubscriberHandle& subscriber) {
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, subscriber);
}

void _EventQueue::notify(EventArgs args) {
  std::vector<SubscriberHandle> current;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(args);
    current = subscribers_;
  }
  for (const auto& subscriber : current) {
    if (*subscriber) (*subscriber)(args);
  }
}

std::size_t _EventQueue::count_calls() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

std::vector<EventArgs> _EventQueue::calls() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t _EventQueue::count_subscribers() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

void _EventQueue::reset() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::vector<_EventQueue*> _EventQueue::instances() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.channels;
}

void _EventQueue::reset_instances() {
  // The registry lock is taken before a channel's lock, never after one.
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (_EventQueue* channel : r.channels) channel->reset();
}

// Created in this order at start-up; the registry keeps it.
_EventQueue on_status_changed;
_EventQueue on_parameters_written;
_EventQueue on_esp_write_success;
_EventQueue on_esp_write_fail;
_EventQueue on_warning;
_EventQueue on_critical;
_EventQueue on_success;
_EventQueue on_ap_board_reset_success;
_EventQueue on_progress;

void reset_all() { _EventQueue::reset_instances(); }

}  // namespace zalt
