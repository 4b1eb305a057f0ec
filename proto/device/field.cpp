/*
 * Implements the requests behind a Field: describing it, reading its value and writing it.
 * readInfo, read and write each build a Record addressed by component address and field index and
 * hand deviceRequest a Predicate. Inside it, listen matches answers for this field only, writes
 * the FieldState members under the component's mutex and calls the caller's callback after that
 * lock is released. snapshot and describeLine read the same members under the same mutex, so they
 * see either a whole answer's update or none of it.
 */
#include "proto/device/field.h"

#include <stdexcept>

#include "base/strings.h"
#include "proto/device/component.h"
#include "proto/device/request.h"
#include "proto/wire/diagnostics.h"
#include "proto/wire/message.h"
#include "proto/wire/protocol.h"

namespace trov {

namespace {

// Shows an absent min or max as "-" in describeLine's range.
std::string valueText(const std::optional<Value>& value) {
  return value ? toString(*value) : std::string("-");
}

// A record field that is a typed value (absent when missing or absent).
std::optional<Value> typedValue(const Record& record, std::string_view name) {
  // A missing field gives none, and so does a field holding any other FieldValue alternative than
  // an optional Value. A present optional that is itself empty is returned as empty.
  const FieldValue* field = record.find(name);
  if (field == nullptr) return std::nullopt;
  if (const auto* v = std::get_if<std::optional<Value>>(field)) return *v;
  return std::nullopt;
}

// The field's value from a decoded sequence: the first element for a field
// of one element, the sequence otherwise.
Value fieldValueFrom(const Sequence& sequence, std::size_t size) {
  // A size of 0 is treated like 1. For example, size 1 with {5} gives 5, size 3 with {1,2,3} gives
  // the sequence, and an empty sequence stays a sequence even for size 1.
  if (size <= 1 && !sequence.empty()) return Value(sequence.front());
  return Value(sequence);
}

}  // namespace

// ===========================================================================
// Field

Field::Field(Component& owner, std::uint8_t fieldIndex) : component(owner), index(fieldIndex) {}

Field::Snapshot Field::snapshot() const {
  std::lock_guard lock(component.mutex);
  Snapshot copy;
  // Assigns only the FieldState part of the field. The const index is copied separately, and the
  // component reference is not part of the snapshot.
  static_cast<FieldState&>(copy) = *this;
  copy.index = index;
  return copy;
}

// Bits outside READABLE, WRITABLE and IMPORTANT are ignored. For example, 5 (READABLE|IMPORTANT)
// gives "R-I" and the default MASK gives "RWI".
std::string Field::flagsToString(int flags) {
  std::string text;
  text += (flags & READABLE) ? 'R' : '-';
  text += (flags & WRITABLE) ? 'W' : '-';
  text += (flags & IMPORTANT) ? 'I' : '-';
  return text;
}

std::string Field::describeLine() const {
  std::lock_guard lock(component.mutex);
  // The type is shown as "-" both before the field is described and when the device reported a
  // code that Protocol::isValidType rejects.
  const std::string typeName =
      type && Protocol::isValidType(*type) ? std::string(Protocol::typeToString(*type)) : "-";
  return base::format(
      "\tField %3d \"%s\": type %s, size %zu, flags %s, scale %d, unit \"%s\", range [%s:%s]",
      index, name.c_str(), typeName.c_str(), size, flagsToString(flags).c_str(), scale,
      unit.c_str(), valueText(min).c_str(), valueText(max).c_str());
}

void Field::readInfo(InfoCallback callback, bool blocking) {
  Record packet(Message::COMPONENT_FIELD_DESCRIBE);
  packet.set("component", std::int64_t{component.address}).set("field", std::int64_t{index});
  // The predicate holds the field and its component: an answer may still
  // reach it after the request has ended and the field was dropped.
  Predicate predicate = [this, self = weak_from_this().lock(), owner = component.keepAlive(),
                         callback](const Record& record) {
    // Returning false for an answer about another field or component leaves that answer to other
    // listeners. This matters when several fields are described at once.
    return listen(
        {Message::COMPONENT_FIELD_INFO, Message::COMPONENT_FIELD_INFO_EXT,
         Message::COMPONENT_FIELD_ERROR},
        record, [&](const Record& r) {
          if (r.integer("component") != component.address || r.integer("field") != index) {
            return false;
          }
          if (r.id == Message::COMPONENT_FIELD_ERROR) {
            if (callback) callback(*this, Result(static_cast<int>(r.integer("result"))));
            return true;
          }
          {
            // A plain INFO answer leaves size and flags at their earlier values, which are the
            // defaults 1 and MASK for a field never described. The lock ends before the callback
            // runs, so the callback can take the mutex itself, for example through snapshot.
            std::lock_guard lock(component.mutex);
            type = static_cast<int>(r.integer("type"));
            name = r.text("name");
            scale = static_cast<int>(r.integer("scale"));
            unit = r.text("unit");
            min = typedValue(r, "min");
            max = typedValue(r, "max");
            if (r.id == Message::COMPONENT_FIELD_INFO_EXT) {
              size = static_cast<std::size_t>(r.integer("size"));
              flags = static_cast<int>(r.integer("flags"));
            }
          }
          if (callback) callback(*this, Result(Result::SUCCESS));
          return true;
        });
  };
  // The answer deviceRequest returns is not used here. The caller learns the outcome from the
  // callback and from the members filled above.
  deviceRequest(component.messenger, packet, predicate, !blocking || callback,
                Message::COMPONENT_FIELD_ERROR);
}

std::optional<Sequence> Field::read(ValueCallback callback, bool blocking) {
  std::optional<int> fieldType;
  {
    std::lock_guard lock(component.mutex);
    // Copied under the lock so that a concurrent readInfo cannot change the type while the packet
    // is built. An undescribed field sends type code 0.
    fieldType = type;
  }
  Record packet(Message::COMPONENT_FIELD_REQUEST);
  packet.set("component", std::int64_t{component.address})
      .set("field", std::int64_t{index})
      .set("type", std::int64_t{fieldType.value_or(0)});
  // Holds the field and its component (see readInfo): a description reload
  // may replace the field while the read is queued.
  Predicate predicate = [this, self = weak_from_this().lock(), owner = component.keepAlive(),
                         callback](const Record& record) {
    return listen(
        {Message::COMPONENT_FIELD, Message::COMPONENT_FIELD_RESPONSE}, record,
        [&](const Record& r) {
          if (r.integer("component") != component.address || r.integer("field") != index) {
            return false;
          }
          if (r.id == Message::COMPONENT_FIELD_RESPONSE) {
            if (callback) {
              callback(*this, Result(static_cast<int>(r.integer("result"))), std::nullopt);
            }
            return true;
          }
          const auto received = typedValue(r, "value");
          // Only a decoded Sequence counts as a value. An absent value and any other Value
          // alternative both end in FIELD_TYPE_MISMATCH.
          const Sequence* sequence = received ? std::get_if<Sequence>(&*received) : nullptr;
          if (sequence == nullptr) {
            // Unknown type code: the value is absent; keep ours.
            if (callback) callback(*this, Result(Result::FIELD_TYPE_MISMATCH), std::nullopt);
            return true;
          }
          Value updated;
          {
            std::lock_guard lock(component.mutex);
            // The stored value depends on the size currently known, so a field read before
            // readInfo keeps the first element. A copy is taken under the lock because the
            // callback runs without it.
            value = fieldValueFrom(*sequence, size);
            updated = *value;
          }
          if (callback) callback(*this, Result(Result::SUCCESS), updated);
          return true;
        });
  };
  const auto answer = deviceRequest(component.messenger, packet, predicate, !blocking || callback,
                                    Message::COMPONENT_FIELD_RESPONSE);
  // With no answer returned, nothing is decoded and the caller gets none.
  if (!answer) return std::nullopt;
  const auto received = typedValue(*answer, "value");
  const Sequence* sequence = received ? std::get_if<Sequence>(&*received) : nullptr;
  if (sequence == nullptr) throw CommandError(Result::FIELD_TYPE_MISMATCH);
  // Unlike the stored value, the blocking result is always the whole sequence, even for a field of
  // size 1.
  return *sequence;
}

void Field::write(const Value& newValue, ValueCallback callback, bool blocking) {
  std::optional<int> fieldType;
  {
    std::lock_guard lock(component.mutex);
    fieldType = type;
  }
  // The type decides how the value is packed. Without it nothing could be checked or sent, so the
  // write stops here before any packet is built.
  if (!fieldType) throw std::logic_error("field has no type: describe it before writing");
  Protocol::pack(*fieldType, newValue);  // refuses what cannot be sent, before anything goes out
  Record packet(Message::COMPONENT_FIELD);
  packet.set("component", std::int64_t{component.address})
      .set("field", std::int64_t{index})
      .set("type", std::int64_t{*fieldType})
      .set("value", std::optional<Value>(newValue));
  // Holds the field and its component (see readInfo).
  Predicate predicate = [this, self = weak_from_this().lock(), owner = component.keepAlive(),
                         callback, newValue](const Record& record) {
    // The predicate keeps its own copy of the written value, so a later answer does not depend on
    // the caller's argument still existing.
    return listen(Message::COMPONENT_FIELD_RESPONSE, record, [&](const Record& r) {
      if (r.integer("component") != component.address || r.integer("field") != index) return false;
      const Result result(static_cast<int>(r.integer("result")));
      std::optional<Value> current;
      {
        std::lock_guard lock(component.mutex);
        // On failure the field keeps its previous value, and the callback receives that value,
        // which may be none.
        if (result.ok()) value = newValue;
        current = value;
      }
      if (callback) callback(*this, result, current);
      return true;
    });
  };
  const auto answer = deviceRequest(component.messenger, packet, predicate, !blocking || callback);
  if (!answer) return;
  const int result = static_cast<int>(answer->integer("result"));
  // No answer means a queued request and returns quietly. An answer with any other result than
  // SUCCESS throws its code as CommandError.
  if (result != Result::SUCCESS) throw CommandError(result);
}

}  // namespace trov
