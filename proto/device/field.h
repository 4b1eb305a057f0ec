// One typed field of a component: its description, its last known value and
// the requests that fill and write them (see component.h for the request
// forms, ownership and the late-answer rules).
//
// Thread rules: the members of a field are guarded by its component's
// `mutex`; answer handlers (receive thread) write them under it, other
// threads read them under it or through snapshot().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proto/wire/result.h"
#include "proto/wire/value.h"

namespace trov {

class Component;

// What is known of a field: its description and its last known value.
struct FieldState {
  // Field flags (also reachable as Field::READABLE etc.).
  static constexpr int READABLE = 1;
  static constexpr int WRITABLE = 2;
  static constexpr int IMPORTANT = 4;
  static constexpr int MASK = 7;

  std::optional<int> type;
  std::size_t size = 1;
  std::string name;
  int flags = MASK;  // taken as fully accessible until described
  int scale = 0;
  std::string unit;
  std::optional<Value> min;
  std::optional<Value> max;
  // Last known value: one element for size 1, a sequence otherwise.
  std::optional<Value> value;
};

class Field : public FieldState, public std::enable_shared_from_this<Field> {
 public:
  using InfoCallback = std::function<void(Field&, Result)>;
  using ValueCallback = std::function<void(Field&, Result, std::optional<Value>)>;

  Field(Component& component, std::uint8_t index);
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;

  Component& component;
  const std::uint8_t index;

  // A copy of the field's description and value, taken under the
  // component's mutex.
  struct Snapshot : FieldState {
    std::uint8_t index = 0;
  };
  Snapshot snapshot() const;

  // "R" or "-", "W" or "-", "I" or "-".
  static std::string flagsToString(int flags);

  // COMPONENT_FIELD_DESCRIBE: fills type, name, scale, unit, min, max (and
  // size, flags from the extended answer).
  void readInfo(InfoCallback callback = {}, bool blocking = true);
  // COMPONENT_FIELD_REQUEST. Blocking: the decoded value sequence as
  // received (the field's own `value` holds the element for size 1). An
  // answer whose value is absent (unknown type code) leaves `value`
  // unchanged and fails with FIELD_TYPE_MISMATCH. Queued: returns none.
  std::optional<Sequence> read(ValueCallback callback = {}, bool blocking = true);
  // COMPONENT_FIELD with the value; on SUCCESS the field's `value` becomes
  // the value written. Throws ProtocolError (nothing sent) for a value the
  // field's type cannot pack, std::logic_error for a field without a type.
  void write(const Value& value, ValueCallback callback = {}, bool blocking = true);

  // The verbose description line of discovery and cache loading.
  std::string describeLine() const;
};

}  // namespace trov
