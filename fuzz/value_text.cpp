// Feeds arbitrary bytes to the value operations: unpack and pack back,
// and stringToValue of text for every type. Nothing may crash; pack may
// refuse a value with ProtocolError.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "proto/wire/protocol.h"
#include "base/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int type = data[0] % 14;  // 12 and 13 are unknown codes
  const std::size_t count = data[1] % 40;
  const std::span<const std::uint8_t> rest(data + 2, size - 2);

  if (auto seq = trov::Protocol::unpack(type, rest, count)) {
    if (seq->size() != count) __builtin_trap();
    (void)trov::toString(trov::Value(*seq));
    if (type != trov::Protocol::CHAR) {
      // Unpacked whole numbers always pack back to the same bytes (NaN
      // payloads of floats may be quietened on the way).
      const trov::Bytes packed = trov::Protocol::pack(type, *seq);
      const std::size_t n = count * trov::Protocol::typeToSize(type);
      if (trov::Protocol::isIntType(type) &&
          !std::equal(packed.begin(), packed.end(), rest.begin(), rest.begin() + n)) {
        __builtin_trap();
      }
    }
  }

  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  if (auto value = trov::Protocol::stringToValue(type, count, text)) {
    (void)trov::toString(*value);
    try {
      (void)trov::Protocol::pack(type, *value);
    } catch (const trov::ProtocolError&) {
    }
  }
  return 0;
}
