// The twelve value types of component fields and the operations on them:
// size and name of a type, classification, packing values into their wire
// form, unpacking bytes into values and parsing values from text. Also the
// names of the system commands.
//
// Thread rules: stateless; any thread may call every operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/wire/bytes.h"
#include "proto/wire/errors.h"
#include "proto/wire/value.h"

namespace trov {

class Protocol {
 public:
  // Value type codes (u8 on the wire).
  static constexpr int BOOL = 0;
  static constexpr int CHAR = 1;
  static constexpr int INT8 = 2;
  static constexpr int INT16 = 3;
  static constexpr int INT32 = 4;
  static constexpr int INT64 = 5;
  static constexpr int UINT8 = 6;
  static constexpr int UINT16 = 7;
  static constexpr int UINT32 = 8;
  static constexpr int UINT64 = 9;
  static constexpr int FLOAT = 10;
  static constexpr int DOUBLE = 11;
  static constexpr int TYPE_COUNT = 12;

  // Element encodings used for packing and unpacking (little-endian).
  enum class Format { INT8, INT16, INT32, INT64, UINT8, UINT16, UINT32, UINT64, FLOAT, DOUBLE };

  static constexpr bool isValidType(int type) { return type >= BOOL && type <= DOUBLE; }
  static constexpr bool isIntType(int type) { return type >= INT8 && type <= UINT64; }
  static constexpr bool isSignedType(int type) { return type >= INT8 && type <= INT64; }
  static constexpr bool isUnsignedType(int type) { return type >= UINT8 && type <= UINT64; }
  static constexpr bool isFloatType(int type) { return type == FLOAT || type == DOUBLE; }

  // Size in bytes of one element. Throws ProtocolError for a code outside
  // 0..11.
  static std::size_t typeToSize(int type);
  // "bool" .. "double". Throws ProtocolError for a code outside 0..11.
  static std::string_view typeToString(int type);
  // The element encoding; "char" maps to INT8. Throws ProtocolError for
  // "bool" and for a code outside 0..11.
  static Format typeToFormat(int type);

  // The wire form of a value. "char": the value must be a text; its UTF-8
  // bytes. Other types: each element of a sequence, or the one element, in
  // the type's wire form. count has no effect (the value decides). Throws
  // ProtocolError for an element that does not fit the type, a code outside
  // 0..11, or a "char" value that is not a text.
  static Bytes pack(int type, const Value& value, std::optional<std::size_t> count = std::nullopt);

  // count elements from the front of bytes, always as a sequence (empty for
  // count 0); absent when too few bytes or an unknown code. Never throws.
  // "char" gives one character per byte (no UTF-8 decoding).
  static std::optional<Sequence> unpack(int type, std::span<const std::uint8_t> bytes,
                                        std::size_t count = 1);

  // Parses a value from text: "char" gives the text itself; other types split
  // at spaces and need exactly count pieces; one piece gives an Element,
  // several a Sequence. Absent when the text does not read. Never throws.
  static std::optional<Value> stringToValue(int type, std::size_t count, std::string_view text);

  // System command codes and their display names.
  static constexpr int RESTART = 18;
  static constexpr int RESTART_TO_BOOTLOADER = 19;
  static const std::map<int, std::string_view> SYSTEM_COMMANDS;
};

}  // namespace trov
