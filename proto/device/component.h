// The device model's picture of one autopilot component: its identity, its
// typed fields and its files, the requests that fill and use them, the
// telemetry decoding, the status bits and the component description document
// (the one-line JSON that the Hub caches per component `uid`).
//
// Requests take an optional completion callback and a `blocking` flag
// (default true). With blocking false or a callback the request is queued
// on the Messenger and the call returns at once; the callback runs on the
// receive thread when an answer that belongs to the request arrives, and
// never when none comes. Otherwise the request runs on the calling thread and
// returns its result or throws CommandError (CommandTimeout when no answer
// came after all attempts).
//
// Ownership: components, fields and files are shared (std::shared_ptr, e.g.
// Component::create); the answer predicates of requests hold the component
// and the field or file they fill by shared ownership, and the telemetry
// subscriber holds the component weakly, so a late answer (one delivered
// after its request has ended, see stream_handler.h) never reaches a
// destroyed object. A Component, Field or File not owned by a shared_ptr
// works for blocking requests but must then outlive the link's receive
// thread; such a Component gets no telemetry. A Component may outlive its
// Messenger (it then only has to be destroyed).
//
// Thread rules:
//  - `mutex` guards `fields`, `files` and the members of the fields. Answer
//    handlers (receive thread) write field members under it; other threads
//    read them under it too (or use Field::snapshot()).
//  - The identity members (name, type, hash, versions, count) are written by
//    the info answer handler before a blocking readInfo returns and are only
//    read after that.
//  - onFieldsChanged and completion callbacks are called with no lock held.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "proto/device/field.h"
#include "proto/device/file_transfer.h"
#include "proto/device/request.h"
#include "proto/link/messenger.h"
#include "proto/wire/result.h"
#include "proto/wire/value.h"

namespace trov {

class Component;

// A small map that iterates in insertion order; putting an existing key
// replaces its value in place.
template <class K, class V>
class OrderedMap {
 public:
  using Item = std::pair<K, V>;
  V* find(const K& key) {
    for (auto& item : items_) {
      if (item.first == key) return &item.second;
    }
    return nullptr;
  }
  const V* find(const K& key) const { return const_cast<OrderedMap*>(this)->find(key); }
  void put(const K& key, V value) {
    if (V* existing = find(key)) {
      *existing = std::move(value);
    } else {
      items_.emplace_back(key, std::move(value));
    }
  }
  void erase(const K& key) {
    std::erase_if(items_, [&](const Item& item) { return item.first == key; });
  }
  void clear() { items_.clear(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<Item> items_;
};

// Parses a whole decimal integer (optional sign, digits only).
std::optional<long long> parseDecimal(std::string_view text);

class Component : public std::enable_shared_from_this<Component> {
 public:
  static constexpr int HEALTH_OK = 0;
  static constexpr int HEALTH_WARNING = 1;
  static constexpr int HEALTH_ERROR = 2;
  static constexpr int HEALTH_CRITICAL = 3;
  static constexpr int MODE_OPERATIONAL = 0;
  static constexpr int MODE_INITIALIZATION = 1;
  static constexpr int MODE_MAINTENANCE = 2;
  static constexpr int MODE_SOFTWARE_UPDATE = 3;
  static constexpr int MODE_OFFLINE = 7;

  using InfoCallback = std::function<void(Component&, Result)>;
  using FieldsChanged = std::function<void(std::uint8_t, const std::vector<std::uint8_t>&)>;

  struct Flags {
    int mode = 0;
    int health = 0;
    bool restart = false;
    bool operator==(const Flags&) const = default;
  };
  struct Status {
    int mode = 0;
    int health = 0;
    bool operator==(const Status&) const = default;
  };

  Component(Messenger& messenger, std::uint8_t address);
  static std::shared_ptr<Component> create(Messenger& messenger, std::uint8_t address) {
    return std::make_shared<Component>(messenger, address);
  }
  // Forgets the telemetry subscriber (nothing to do when the Messenger is
  // gone already).
  ~Component();
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  Messenger& messenger;
  const std::uint8_t address;
  std::string name;
  std::uint32_t hash = 0;
  std::uint8_t type = 0;
  std::array<std::uint32_t, 3> swVersion{0, 0, 0};
  std::array<std::uint32_t, 2> hwVersion{0, 0};
  std::uint32_t count = 0;

  mutable std::recursive_mutex mutex;
  OrderedMap<std::uint8_t, std::shared_ptr<Field>> fields;
  OrderedMap<std::uint8_t, std::shared_ptr<File>> files;
  std::shared_ptr<Field> flagField;
  // Telemetry observer: (address, updated field indices in payload order).
  // Set it before the link runs, or under `mutex`.
  FieldsChanged onFieldsChanged;

  // A field by index (a whole number, or a text that reads as a decimal
  // integer), else the first field with that name; null when none.
  std::shared_ptr<Field> operator[](long long index) const;
  std::shared_ptr<Field> operator[](std::string_view item) const;
  std::shared_ptr<File> file(std::uint8_t index) const;

  // MD5 (lower-case hex) of name, count, hash, swVersion, hwVersion in
  // decimal with nothing between them.
  std::string uid() const;

  static std::optional<Flags> parseFlags(std::optional<std::uint32_t> word);
  std::optional<Status> getStatus() const;
  void onFieldAttached(const std::shared_ptr<Field>& field);

  // COMPONENT_INFO_REQUEST; both answer forms. Subscribes the telemetry
  // handler on the first success.
  void readInfo(InfoCallback callback = {}, bool blocking = true);
  // Describes fields 0..count-1 in order; false at the first failure (the
  // fields described before it stay).
  bool readFieldInfo();
  // Probes files first..last; an error answer skips the index, the first
  // index without answer ends the scan.
  void readFileInfo(int first = 0, int last = 8);

  // Applies a description document (any JSON layout). Throws
  // std::runtime_error when it cannot be applied; the fields and files it
  // had added are removed again.
  void loadComponentDescription(std::string_view document);
  // The description document in the one-line writing form.
  std::string makeComponentDescription() const;

  // Applies the telemetry payload; returns the updated field indices.
  std::vector<std::uint8_t> parseComponentMessagePayload(const Bytes& payload);
  // The telemetry subscriber's body; always false.
  bool componentMessageCallback(const Record& record);

  // Reads every field (see the header comment for queued vs. blocking); the
  // last field's read ends the call or calls `callback`.
  void readFields(std::function<void()> callback = {}, bool blocking = true);

  // Shared ownership of this component when it has one, else null.
  std::shared_ptr<const void> keepAlive() const;

 private:
  std::shared_ptr<Field> findField(std::uint8_t index) const;
  void subscribeTelemetry();

  base::Mutex subscriberMutex_;
  Subscriber telemetry_ GUARDED_BY(subscriberMutex_);
  // The handler the telemetry subscriber is on, held weakly: a component may
  // outlive its Messenger.
  std::weak_ptr<StreamHandler> link_ GUARDED_BY(subscriberMutex_);
};

}  // namespace trov
