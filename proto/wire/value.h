// Typed values of component fields and the message record: the two data
// shapes that every layer of the Trovlink library passes around.
//
// Thread rules: plain values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "proto/wire/bytes.h"

namespace trov {

// One element of a typed value: a boolean ("bool"), a character code 0..255
// ("char", as unpacked: one character per byte), a signed whole number
// (int8..int64), an unsigned whole number (uint8..uint64) or a
// floating-point number ("float", "double").
using Element = std::variant<bool, char32_t, std::int64_t, std::uint64_t, double>;
using Sequence = std::vector<Element>;

// A typed value: one element, a sequence of elements, or a text (the form in
// which a "char" value is packed and parsed from text). A decoded field value
// is always a Sequence.
using Value = std::variant<Element, Sequence, std::string>;

// A field of a message record.
//  - whole numbers (u8..u32, i8..i32 of the layouts) as int64_t
//  - floating-point numbers (the parameter value) as double
//  - texts (name, unit) as std::string, UTF-8
//  - byte strings (data, payload) as Bytes
//  - typed values (a field's value, min, max), possibly absent
using FieldValue = std::variant<std::int64_t, double, std::string, Bytes, std::optional<Value>>;

// The message record: a message id plus named fields, in the order set.
class Record {
 public:
  Record() = default;
  explicit Record(std::uint8_t messageId) : id(messageId) {}

  std::uint8_t id = 0;

  // Adds the field, or replaces its value when the name is already present.
  Record& set(std::string_view name, FieldValue value);
  const FieldValue* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }

  // Typed access. Each throws std::invalid_argument naming the field when it
  // is missing or of another kind; number() also takes a whole number.
  std::int64_t integer(std::string_view name) const;
  double number(std::string_view name) const;
  const std::string& text(std::string_view name) const;
  const Bytes& bytes(std::string_view name) const;
  const std::optional<Value>& value(std::string_view name) const;

  const std::vector<std::pair<std::string, FieldValue>>& fields() const { return fields_; }

  // The text form used by the "RX: " / "TX: " debug lines, e.g.
  // PARAM{number: 3, value: 1.0, name: "ABC"}.
  std::string toString() const;

  bool operator==(const Record&) const = default;

 private:
  std::vector<std::pair<std::string, FieldValue>> fields_;
};

// Text form of an element / value as the verbose lines and tools show it:
// booleans True/False, characters as the character, numbers in the shortest
// form that reads back to the same value; sequences as [a, b, c].
std::string toString(const Element& element);
std::string toString(const Value& value);

}  // namespace trov
